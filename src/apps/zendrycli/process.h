// What zendrycli sets up for its whole process before anything else runs.
#pragma once

namespace zendry::zendrycli {

// Linux: past a file-size limit a write must fail with EFBIG, so that a save
// can clean up and leave the previous file whole, instead of the signal
// killing the process. Windows: the system must never stop the service on a
// dialog box (a drive without a disk, a file it cannot open); the call
// fails instead.
void PrepareProcess();

}  // namespace zendry::zendrycli
