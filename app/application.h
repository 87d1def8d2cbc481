// The application object of the window: its title, the one error display for errors that
// escape an event handler, and the terminate request that ends a run and the program.
#pragma once

#include <QApplication>
#include <QString>
#include <exception>
#include <functional>

namespace lomaxit::app {

// The window's caption and the application's title.
extern const QString kTitle;

class TApplication : public QApplication {
 public:
  TApplication(int& argc, char** argv);
  // Catches whatever escapes a handler and shows it with the error display; the program goes on.
  bool notify(QObject* receiver, QEvent* event) override;

  // From now on SIGTERM and SIGINT (a logout, a shutdown, a service manager stopping a batch
  // start) and the end of the desktop session close the windows as their close button would,
  // without a question: the line in progress is finished, the run stops, the settings are
  // saved, and the program ends.
  void CloseOnInterrupt();

 private:
  void EndByInterrupt();
};

// The application-wide error display: a message box with the error's text, or standard error
// when there is no screen to show one on (the offscreen and minimal platforms).
void ShowError(const QString& text);
// The same with the server's own words under the box's details (empty for none).
void ShowError(const QString& text, const QString& details);
// The details of the error shown last; empty when it had none (tests).
QString ShownErrorDetails();
void ShowException(const std::exception& error);
// Replaces the display (tests); returns the previous one. An empty function restores the
// standard display.
using ErrorDisplay = std::function<void(const QString& text)>;
ErrorDisplay SetErrorDisplay(ErrorDisplay display);

// Runs `handler`, and shows an error that escapes it with the error display.
void Guarded(const std::function<void()>& handler);

// The terminate request: sets the flag that ends a run and leaves the message loop (at once
// when it runs, or as soon as it would start).
void Terminate();
bool Terminated();
void ResetTerminated();  // tests

// True when no one can see the screen: messages then go to standard error instead of waiting
// for a click that will never come.
bool Headless();

}  // namespace lomaxit::app
