// What a front end shows of a run and of its rows, as the job hands it on: the database's own
// report types under the job's name, so that a front end reaches them through the job alone.
#pragma once

#include "db/access.h"
#include "db/client_library.h"
#include "db/generator.h"
#include "db/server.h"
#include "db/writer.h"

namespace lomaxit::job {

using ConnectionSettings = db::ConnectionSettings;
using DatabaseIdentity = db::DatabaseIdentity;
using RowReport = db::RowReport;
using ColumnChange = db::ColumnChange;
using CutColumn = db::CutColumn;
using db::kCutColumns;
using GroupPerson = db::GroupPerson;
using GeneratorAdvance = db::GeneratorAdvance;
using ServerInfo = db::ServerInfo;
using RowPath = db::RowPath;

// Connects a stop abandoned whose attach still runs (db::AttachesLeftRunning): while one does,
// the process should end without its exit handlers.
inline int AttachesLeftRunning() {
  return db::AttachesLeftRunning();
}

// Whether the Firebird client library could be loaded (db::Client): without it no connect can
// succeed, whatever the connection's settings.
inline bool ClientLibraryLoaded() {
  return db::Client().master != nullptr;
}

}  // namespace lomaxit::job
