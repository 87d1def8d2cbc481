#include "app/application.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTranslator>
#include <QWidget>
#include <atomic>
#include <cstdio>

#include "app/icon.h"
#include "app/text_codec.h"
#include "import/interrupt.h"
#include "job/process_guard.h"

namespace lomaxit::app {

const QString kTitle = QStringLiteral("Импорт данных в БД Varno Lesta");

namespace {

// Read by the job's thread between two lines.
std::atomic<bool> terminated{false};
ErrorDisplay errorDisplay;

void StandardErrorDisplay(const QString& text) {
  if (QCoreApplication::instance() == nullptr || Headless()) {
    std::fprintf(stderr, "%s: %s\n", kTitle.toUtf8().constData(), text.toUtf8().constData());
    std::fflush(stderr);
    return;
  }
  QMessageBox::critical(QApplication::activeWindow(), QGuiApplication::applicationDisplayName(),
                        text);
}

// Qt's own texts (the message boxes' buttons, the file dialog) in the user's language, so that
// a Russian desktop sees one language in the window. Without a translation for the locale
// they stay English.
void LoadQtTranslations(QApplication* application) {
  auto* translator = new QTranslator(application);
  if (translator->load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    application->installTranslator(translator);
  else
    delete translator;
}

}  // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QStringLiteral("lomaxit"));
  setApplicationDisplayName(kTitle);
  setWindowIcon(ProgramIcon());
  LoadQtTranslations(this);
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& error) {
    ShowException(error);
  } catch (...) {
    ShowError(QStringLiteral("Unknown error."));
  }
  return false;
}

void TApplication::CloseOnInterrupt() {
  static volatile std::sig_atomic_t interrupted = 0;
  job::InstallInterruptHandler(&interrupted);
  if (const int fd = InterruptWakeDescriptor(); fd >= 0) {
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this, notifier] {
      notifier->setEnabled(false);
      EndByInterrupt();
    });
  }
  connect(this, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
    RequestInterrupt();
    EndByInterrupt();
  });
}

void TApplication::EndByInterrupt() {
  // Each window's close handler sees InterruptRequested() and asks nothing.
  closeAllWindows();
  Terminate();
}

void ShowError(const QString& text) {
  if (errorDisplay)
    errorDisplay(text);
  else
    StandardErrorDisplay(text);
}

void ShowException(const std::exception& error) {
  ShowError(FromMessage(error.what()));
}

ErrorDisplay SetErrorDisplay(ErrorDisplay display) {
  ErrorDisplay previous = std::move(errorDisplay);
  errorDisplay = std::move(display);
  return previous;
}

void Guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    ShowException(error);
  } catch (...) {
    ShowError(QStringLiteral("Unknown error."));
  }
}

void Terminate() {
  terminated = true;
  QCoreApplication::exit(0);
}

bool Terminated() {
  return terminated;
}

void ResetTerminated() {
  terminated = false;
}

bool Headless() {
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

}  // namespace lomaxit::app
