// The Firebird client library, loaded when the first database call needs it rather than
// linked: a machine without the client still starts both programs, validates files with
// --check, and answers a connect with a failure that names the missing library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Firebird {
class IMaster;
}

namespace lomaxit::db {

struct ClientLibrary {
  Firebird::IMaster* master = nullptr;  // null when no library could be loaded
  std::string loadedFrom;               // the name that loaded
  std::string error;                    // why none loaded, every name tried with its reason
  // fb_sqlstate: the SQLSTATE of a status vector (6 bytes with the NUL), which the client
  // does not put into the vector itself; null when the library lacks it.
  void (*sqlState)(char* state, const intptr_t* status) = nullptr;
};

// The names tried, in order: LOMAXIT_FBCLIENT when set (a path or a name), then the system's
// names of the client (libfbclient.so.2; on Windows fbclient.dll, gds32.dll and the client of
// the Firebird installation the registry names).
std::vector<std::string> ClientLibraryNames();

// Loads the first of `names` that loads and exports fb_get_master_interface, and takes the
// master interface from it. A library that loads is kept loaded for the life of the process
// (the client keeps threads of its own).
ClientLibrary LoadClientLibrary(const std::vector<std::string>& names);

// The process's client library: loaded once, on first use, from ClientLibraryNames().
const ClientLibrary& Client();

}  // namespace lomaxit::db
