#include "module/state.h"

#include <node.h>

#include <vector>

namespace pngmill {

namespace {
// Each environment runs JavaScript on a thread of its own, so the thread
// identifies the environment; no lock is needed.
PNGMILL_THREAD_LOCAL ModuleState* currentState = nullptr;
}  // namespace

ModuleState* ModuleState::ForIsolate(v8::Isolate* isolate) {
  if (currentState == nullptr) {
    currentState = new ModuleState(node::GetCurrentEventLoop(isolate));
    node::AddEnvironmentCleanupHook(isolate, Cleanup, currentState);
  }
  return currentState;
}

ModuleState* ModuleState::Current() { return currentState; }

void ModuleState::Cleanup(void* arg) {
  auto* state = static_cast<ModuleState*>(arg);
  state->closing_ = true;
  // Node.js waits only for its own requests before it closes the loop: a pool
  // job of ours still queued or running would make uv_loop_close() fail and
  // its completion touch freed memory. Let them finish; their completions see
  // closing() and only free their state.
  while (state->jobsInFlight_ > 0) uv_run(state->loop_, UV_RUN_ONCE);
  // Objects still referenced from script are never finalised once the
  // environment is gone; release what they own now.
  std::vector<EnvironmentResource*> alive(state->resources_.begin(), state->resources_.end());
  state->resources_.clear();
  for (EnvironmentResource* resource : alive) resource->ReleaseAtTeardown();
  if (currentState == state) currentState = nullptr;
  delete state;
}

}  // namespace pngmill
