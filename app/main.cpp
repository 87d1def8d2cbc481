// Program start: the application with its title, the one window, the message loop.
#include <QStringList>
#include <exception>

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

#include "app/application.h"
#include "app/unit1.h"

namespace {

// The password lives in this process's memory: write no core file and let no other process
// of the user attach to it.
void ProtectMemory() {
#ifdef __linux__
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lomaxit::app;
  ProtectMemory();
  try {
    TApplication application(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);
    arguments.removeAll(QString());  // an empty argument does not count
    TForm1 form(arguments);
    Guarded([&] { form.show(); });
    // A batch start has asked to terminate while the window was being shown.
    if (!Terminated()) application.exec();
  } catch (const std::exception& error) {
    ShowException(error);
  } catch (...) {
    ShowError(QStringLiteral("Unknown error."));
  }
  return 0;
}
