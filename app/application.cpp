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
QString errorDetails;  // of the error being shown

void StandardErrorDisplay(const QString& text) {
  if (QCoreApplication::instance() == nullptr || Headless()) {
    std::fprintf(stderr, "%s: %s%s%s\n", kTitle.toUtf8().constData(), text.toUtf8().constData(),
                 errorDetails.isEmpty() ? "" : " ", errorDetails.toUtf8().constData());
    std::fflush(stderr);
    return;
  }
  QMessageBox box(QMessageBox::Critical, QGuiApplication::applicationDisplayName(), text,
                  QMessageBox::Ok, QApplication::activeWindow());
  if (!errorDetails.isEmpty()) box.setDetailedText(errorDetails);
  box.exec();
}

// The file dialog's column of kinds ("Folder", "Drive", "File"), which Qt's Russian
// translation of qtbase lacks (their context is Qt 6's QAbstractFileIconProvider): in Russian
// here, so that the open dialog shows no English word.
class FileKindTranslator : public QTranslator {
 public:
  using QTranslator::QTranslator;
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* sourceText, const char* disambiguation,
                    int n) const override {
    (void)disambiguation, (void)n;
    if (qstrcmp(context, "QAbstractFileIconProvider") != 0) return QString();
    static const std::pair<const char*, const char*> kinds[] = {
        {"Folder", "Папка"}, {"Drive", "Диск"}, {"File", "Файл"}, {"%1 File", "Файл %1"}};
    for (const auto& [english, russian] : kinds)
      if (qstrcmp(sourceText, english) == 0) return QString::fromUtf8(russian);
    return QString();
  }
};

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
  if (QLocale().language() == QLocale::Russian)
    application->installTranslator(new FileKindTranslator(application));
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
    ShowError(QStringLiteral("Неизвестная ошибка."));
  }
  return false;
}

void TApplication::CloseOnInterrupt() {
  // Static, so that the address given to the interrupt handler outlives this call.
  static volatile std::sig_atomic_t interrupted = 0;
  job::InstallInterruptHandler(&interrupted);
  if (const int fd = InterruptWakeDescriptor(); fd >= 0) {
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this, notifier] {
      // Nothing here reads the descriptor, so it can stay readable; an enabled notifier would then
      // fire again on each pass of the loop.
      notifier->setEnabled(false);
      EndByInterrupt();
    });
  }
  connect(this, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
    // The request must be made before the windows close, because their close handlers look at it.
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
  ShowError(text, QString());
}

void ShowError(const QString& text, const QString& details) {
  errorDetails = details;
  if (errorDisplay)
    errorDisplay(text);
  else
    StandardErrorDisplay(text);
}

QString ShownErrorDetails() {
  return errorDetails;
}

void ShowException(const std::exception& error) {
  ShowError(FromMessage(error.what()));
}

ErrorDisplay SetErrorDisplay(ErrorDisplay display) {
  // A moved-from std::function has an unspecified value, so the next line assigns it at once.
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
    ShowError(QStringLiteral("Неизвестная ошибка."));
  }
}

void Terminate() {
  terminated = true;
  // exit ends only a loop that is already running. For an earlier call the flag remains, and main
  // tests it before exec.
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
