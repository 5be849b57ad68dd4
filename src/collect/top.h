#pragma once
// The live terminal view: the family table, refreshed every second, sorted by a key typed
// while it runs (t, c, m, p, w, r, e), q to leave.
#include <string>

#include "collect/store.h"
#include "collect/views.h"

namespace zurid::collect {

struct TopOptions {
  uint32_t window = 60;  // seconds
  SortKey sort = SortKey::time;
  bool once = false;  // one screen to standard output, then return
};

// Runs until q, Ctrl-C or the end of input; returns the exit status.
int RunTop(Store& store, TopOptions opts);

}  // namespace zurid::collect
