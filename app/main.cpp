// Program start: the application with its title, the one window, the message loop.
#include <QStringList>
#include <cstdlib>
#include <exception>

#include "app/application.h"
#include "app/unit1.h"
#include "job/process_guard.h"
#include "job/report.h"

int main(int argc, char** argv) {
  using namespace lomaxit::app;
  lomaxit::job::ProtectProcessMemory();
  try {
    TApplication application(argc, argv);
    application.CloseOnInterrupt();
    QStringList arguments = QCoreApplication::arguments().mid(1);
    arguments.removeAll(QString());  // an empty argument does not count
    TForm1 form(arguments);
    Guarded([&] { form.show(); });
    // A batch start has asked to terminate while the window was being shown.
    if (!Terminated()) application.exec();
  } catch (const std::exception& error) {
    ShowException(error);
  } catch (...) {
    ShowError(QStringLiteral("Неизвестная ошибка."));
  }
  // A connect that a signal abandoned still waits in the client library, whose exit handlers
  // would wait for it too.
  if (lomaxit::job::AttachesLeftRunning() > 0) std::_Exit(0);
  return 0;
}
