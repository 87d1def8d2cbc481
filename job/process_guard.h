// Hardening both programs apply at start.
#pragma once

namespace lomaxit::job {

// The password lives in this process's memory: write no core file and let no other process
// of the user attach to it. Does nothing where the platform has no such switches.
void ProtectProcessMemory();

}  // namespace lomaxit::job
