// Places where tests hold a running job or the clean-up of what killed jobs left.
#pragma once

#include <functional>

// Called by a job as it starts, on the main thread, just after it has opened its input and before
// it uses anything that it opened. In builds with the test suites, when VANTRIM_TEST_INPUT_HOLD
// names a FIFO, it waits there until a test writes a byte into the FIFO or closes it (the main
// thread is held meanwhile, so the test writes from a thread of its own); otherwise, and always in
// other builds, it returns at once.
void holdJobAfterOpeningInput();

// Called by a job's worker thread once the job's output name is taken and just before the engine
// starts. In builds with the test suites (VANTRIM_TESTS), when VANTRIM_TEST_JOB_HOLD names a FIFO,
// it waits there until a test writes a byte into the FIFO or closes it, or until cancelled()
// answers true; a test that opens the FIFO for writing knows that a job has come this far. The
// byte 'o' makes the thread overflow its stack instead, as a fault inside the engine would; the
// byte 'a' holds it once more in holdJobAfterEngine(). Otherwise, and always in other builds, it
// returns at once.
void holdJobBeforeEngine(const std::function<bool()>& cancelled);

// Called by the same thread once the engine has returned, before the job looks at its output.
// When the byte that ended holdJobBeforeEngine() was 'a', it waits at the FIFO in the same way;
// otherwise it returns at once.
void holdJobAfterEngine(const std::function<bool()>& cancelled);

// Called by the clean-up of what killed jobs left (CJobLeftovers::removeLeftovers()) for each
// entry it is about to remove, after it has looked at it and before it removes it. In builds with
// the test suites, when VANTRIM_TEST_LEFTOVERS_HOLD names a FIFO, it waits there as
// holdJobBeforeEngine() does, until a test writes a byte into the FIFO or closes it.
void holdLeftoverRemoval();
