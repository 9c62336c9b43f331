// The parent link's connection to the core object: the run control the link
// asks for and about the stop, over the core's RequestStop and stopRequested.
#pragma once

#include "ipc/ipc.h"

class dvrcore;

// I/O thread (the link's handlers), no lock of the core held.
class CoreRunControl final : public ipc::RunControl {
 public:
  explicit CoreRunControl(dvrcore& core) : core_(core) {}
  void RequestStop() override;
  bool StopRequested() override;

 private:
  dvrcore& core_;
};
