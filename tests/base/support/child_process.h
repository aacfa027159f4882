// A child process of a test (a peer, a scripted service) with its standard
// input and output connected to pipes of the test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace wpk::test {

// Starts aArgs[0] with the arguments aArgs (stderr is inherited).  aStdin is
// the write end of the child's input, aStdout the read end of its output,
// both close-on-exec.  False (nothing to clean up) when it cannot start.
bool SpawnWithPipes(const std::vector<std::string>& aArgs, pid_t& aPid, int& aStdin,
                    int& aStdout);

// Ends the child aPid: waits up to aGraceMs for it to end by itself (after
// its input was closed, say), then sends SIGTERM and waits up to aTermMs,
// then SIGKILL.  Reaps it and sets aPid to -1; nothing for aPid <= 0.
void EndChild(pid_t& aPid, int aGraceMs, int aTermMs = 2000);

}  // namespace wpk::test
