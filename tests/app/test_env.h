// Keeps the tests away from the real user's settings: configuration, data and the
// system-wide defaults file all point into a scratch folder made for the test process.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

namespace lomaxit::test {

class IsolatedEnvironment {
 public:
  IsolatedEnvironment() {
    root_.setAutoRemove(true);
    config_ = root_.path() + "/config";
    data_ = root_.path() + "/data";
    QDir().mkpath(config_);
    QDir().mkpath(data_);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_));
    qputenv("XDG_DATA_HOME", QFile::encodeName(data_));
    // No system-wide defaults unless a test writes this file.
    qputenv("LOMAXIT_DEFAULTS_FILE", QFile::encodeName(DefaultsFile()));
  }
  QString Root() const { return root_.path(); }
  QString ConfigHome() const { return config_; }
  QString DataHome() const { return data_; }
  QString DefaultsFile() const { return root_.path() + "/defaults.ini"; }

 private:
  QTemporaryDir root_;
  QString config_;
  QString data_;
};

}  // namespace lomaxit::test
