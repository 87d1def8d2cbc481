/*
 * Finds a Firebird client at run time and takes its master interface, so that nothing here needs
 * the library at link time. Client() runs the whole chain once: the candidate names are listed,
 * each is opened by the platform's own Open, and the first that yields an interface wins. Failures
 * are not thrown but gathered as text, one reason for each name, and end in a result whose master
 * is null. Windows and other systems differ only in how a library is opened, where it is looked
 * for and what advice the message gives.
 */
#include "db/client_library.h"

#include <firebird/Interface.h>
#include <ibase.h>

#include <cstdlib>
#include <optional>

#include "import/platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace lomaxit::db {
namespace {

using GetMasterInterface = Firebird::IMaster* (*)();
using SetShutdownCallback = ISC_STATUS (*)(ISC_STATUS*, FB_SHUTDOWN_CALLBACK, const int, void*);
using SqlStateOf = void (*)(char*, const intptr_t*);

// The client library takes SIGINT and SIGTERM over and, on either, shuts every connection
// down under the running call. The programs stop on their own between two lines (they keep
// their own handler, which the library's calls first), so the library's shutdown is refused
// for a signal; at exit it goes on as ever.
int RefuseShutdownOnSignal(const int reason, const int, void*) {
  // A nonzero answer vetoes the shutdown, and zero lets it proceed.
  return reason == fb_shutrsn_signal ? 1 : 0;
}

#ifdef _WIN32

std::wstring Wide(const std::string& utf8) {
  // The first call only measures. The length is passed explicitly, so n counts no terminating NUL:
  // "fbclient.dll" gives 12. Empty input gives 0 and so an empty string.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Utf8(const wchar_t* wide, size_t length) {
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through the cast pointer, so it has to be released with LocalFree. Inserts are ignored because
  // no arguments are passed for them.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n > 0 ? Utf8(text, n) : std::string();
  if (text != nullptr) LocalFree(text);
  // System messages end in a full stop and a line break, which would split the sentence this text
  // is put into. "Access is denied.\r\n" with code 5 becomes "Access is denied (5)".
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.'))
    message.pop_back();
  return (message.empty() ? "error" : message) + " (" + std::to_string(code) + ")";
}

// The client of the installed Firebird server or client, which its installer records.
std::string InstalledClient() {
  wchar_t folder[MAX_PATH];
  // In bytes, not characters, as the registry call expects.
  DWORD size = sizeof folder;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Firebird Project\\Firebird Server\\Instances",
                   L"DefaultInstance", RRF_RT_REG_SZ, nullptr, folder, &size) != ERROR_SUCCESS)
    return std::string();
  std::wstring path(folder);
  if (path.empty()) return std::string();
  if (path.back() != L'\\') path += L'\\';
  path += L"fbclient.dll";
  return Utf8(path.data(), path.size());
}

// Where a missing client is to be put: beside the program, which is the first place Windows
// looks for a DLL, or anywhere through the Firebird installer.
std::string WhereTheClientGoes() {
  std::wstring path(MAX_PATH, L'\0');
  DWORD n = 0;
  // A result equal to the buffer size means the path was cut, so the buffer doubles (260, 520,
  // 1040 and so on) until the path fits or the size reaches 32768. A failure returns 0, which
  // leaves the path empty and makes the message say "the program's folder".
  while ((n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()))) ==
             path.size() &&
         path.size() < 32768)
    path.resize(path.size() * 2);
  path.resize(n);
  const size_t slash = path.find_last_of(L"\\/");
  const std::string folder = slash == std::wstring::npos ? std::string() : Utf8(path.data(), slash);
  return "a 64-bit fbclient.dll of Firebird 3 or later is needed: put it (with the DLLs it needs) "
         "into " +
         (folder.empty() ? std::string("the program's folder") : folder) +
         ", or install the Firebird client, or name the library in LOMAXIT_FBCLIENT";
}

// Returns the entry point, or null with the reason in `error`. On success the module handle is
// dropped without being freed, which keeps the library loaded. The other two entry points are
// optional and come back null when the library lacks them.
GetMasterInterface Open(const std::string& name, std::string* error,
                        SetShutdownCallback* shutdownCallback, SqlStateOf* sqlState) {
  // No message box from the system when the library or one it needs is missing.
  const UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = LoadLibraryW(Wide(name).c_str());
  SetErrorMode(oldMode);
  if (module == nullptr) {
    *error = SystemMessage(GetLastError());
    return nullptr;
  }
  auto entry = reinterpret_cast<GetMasterInterface>(
      reinterpret_cast<void*>(GetProcAddress(module, "fb_get_master_interface")));
  *shutdownCallback = reinterpret_cast<SetShutdownCallback>(
      reinterpret_cast<void*>(GetProcAddress(module, "fb_shutdown_callback")));
  *sqlState =
      reinterpret_cast<SqlStateOf>(reinterpret_cast<void*>(GetProcAddress(module, "fb_sqlstate")));
  // Once the library is freed, the two optional pointers may refer to unloaded code, so a caller
  // must not use them after a null return.
  if (entry == nullptr) {
    *error = "it has no fb_get_master_interface (a Firebird client before 3.0?)";
    FreeLibrary(module);
  }
  return entry;
}

#else

std::string WhereTheClientGoes() {
  return "the client of Firebird 3 or later is needed: install libfbclient2, or name the "
         "library in LOMAXIT_FBCLIENT";
}

GetMasterInterface Open(const std::string& name, std::string* error,
                        SetShutdownCallback* shutdownCallback, SqlStateOf* sqlState) {
  // RTLD_NOW resolves all undefined symbols at once, so an unusable library fails here, where the
  // next name can still be tried, and not in a later call. RTLD_LOCAL keeps its symbols from
  // serving libraries loaded afterwards.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror() starts with the name itself, which the caller adds.
    const char* raw = dlerror();
    std::string why = raw != nullptr ? raw : "";
    // For "libfbclient.so" this removes 16 characters, the name with its colon and blank. When a
    // dependency is what is missing, the text starts with another name and stays whole.
    if (why.rfind(name + ": ", 0) == 0) why.erase(0, name.size() + 2);
    *error = why.empty() ? "cannot be loaded" : why;
    return nullptr;
  }
  auto entry = reinterpret_cast<GetMasterInterface>(dlsym(handle, "fb_get_master_interface"));
  *shutdownCallback = reinterpret_cast<SetShutdownCallback>(dlsym(handle, "fb_shutdown_callback"));
  *sqlState = reinterpret_cast<SqlStateOf>(dlsym(handle, "fb_sqlstate"));
  if (entry == nullptr) {
    *error = "it has no fb_get_master_interface (a Firebird client before 3.0?)";
    dlclose(handle);
  }
  return entry;
}

#endif

}  // namespace

std::vector<std::string> ClientLibraryNames() {
  // A name set here replaces the list, with no fallback to the system's names; an empty value
  // counts as unset.
  if (std::optional<std::string> chosen = platform::GetEnv("LOMAXIT_FBCLIENT");
      chosen && !chosen->empty())
    return {*chosen};
#ifdef _WIN32
  std::vector<std::string> names = {"fbclient.dll", "gds32.dll"};
  if (std::string installed = InstalledClient(); !installed.empty()) names.push_back(installed);
  return names;
#else
  return {"libfbclient.so.2", "libfbclient.so"};
#endif
}

ClientLibrary LoadClientLibrary(const std::vector<std::string>& names) {
  ClientLibrary lib;
  std::string tried;
  for (const std::string& name : names) {
    std::string why;
    // Declared anew for each name, so that pointers from a rejected library never reach the
    // result.
    SetShutdownCallback shutdownCallback = nullptr;
    SqlStateOf sqlState = nullptr;
    if (GetMasterInterface entry = Open(name, &why, &shutdownCallback, &sqlState)) {
      lib.master = entry();
      if (lib.master != nullptr) {
        lib.loadedFrom = name;
        lib.sqlState = sqlState;
        if (shutdownCallback != nullptr) {
          ISC_STATUS_ARRAY status = {};
          shutdownCallback(status, RefuseShutdownOnSignal, fb_shut_confirmation, nullptr);
        }
        return lib;
      }
      why = "fb_get_master_interface gave no interface";
    }
    // Builds "first: reason; second: reason" for the final message.
    tried += (tried.empty() ? "" : "; ") + name + ": " + why;
  }
  lib.error = "the Firebird client library could not be loaded (" +
              (tried.empty() ? std::string("no library named") : tried) + "); " +
              WhereTheClientGoes();
  return lib;
}

const ClientLibrary& Client() {
  // The language runs this initialisation once even when several threads arrive together. A
  // failure is kept as well, so a client installed later is found only after the program restarts.
  static const ClientLibrary lib = LoadClientLibrary(ClientLibraryNames());
  return lib;
}

}  // namespace lomaxit::db
