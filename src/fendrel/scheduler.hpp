#pragma once
// The least of the run control the processing run needs: the one run lock
// of the process and the pause switch of automatic processing.
#include <mutex>

namespace fendrel::scheduler {

// One processing run, re-evaluation preparation or re-recognition at a time.
// Taken without waiting (try_lock); not re-entrant.
std::mutex& process_lock();

// Whether a run holds the lock (tests it without waiting).
bool lauf_aktiv();

bool pausiert();
void pausieren(bool an);

// Raised from a progress callback to leave a run between two documents.
struct Pausiert {};

}  // namespace fendrel::scheduler
