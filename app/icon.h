// The program's own icon: a text sheet whose lines flow into a database drum.
#pragma once

#include <QIcon>

namespace lomaxit::app {

QIcon ProgramIcon();

}  // namespace lomaxit::app
