#include "module/state.h"

#include <node.h>

#include <new>
#include <vector>

namespace pngmill {

namespace {
// Each environment runs JavaScript on a thread of its own, so the thread
// identifies the environment; no lock is needed.
PNGMILL_THREAD_LOCAL ModuleState* currentState = nullptr;
}  // namespace

ModuleState* ModuleState::ForIsolate(v8::Isolate* isolate) {
  if (currentState == nullptr) {
    currentState = new ModuleState(isolate, node::GetCurrentEventLoop(isolate));
    node::AddEnvironmentCleanupHook(isolate, Cleanup, currentState);
  }
  return currentState;
}

ModuleState* ModuleState::Current() { return currentState; }

const char* const kKeyNames[kKeyCount] = {
#define PNGMILL_KEY_NAME(id, name) name,
    PNGMILL_KEYS(PNGMILL_KEY_NAME)
#undef PNGMILL_KEY_NAME
};

void ModuleState::MakeKeys() {
  v8::HandleScope scope(isolate_);
  for (size_t i = 0; i < kKeyCount; i++) {
    // Internalized up front: property stores with them skip the string
    // table. Making a short one-byte string fails only when V8 is out of
    // memory, which it reports itself.
    v8::Local<v8::String> name =
        v8::String::NewFromOneByte(isolate_, reinterpret_cast<const uint8_t*>(kKeyNames[i]),
                                   v8::NewStringType::kInternalized)
            .ToLocalChecked();
    keys_[i].Set(isolate_, name);
  }
  keysMade_ = true;
}

v8::Local<v8::String> ModuleState::Name(const char* name) {
  // Making a short one-byte string fails only when V8 is out of memory,
  // which it reports itself.
  auto make = [this, name] {
    return v8::String::NewFromUtf8(isolate_, name, v8::NewStringType::kInternalized)
        .ToLocalChecked();
  };
  try {
    auto found = names_.find(name);
    if (found != names_.end()) return found->second.Get(isolate_);
    if (names_.size() >= kMaxNames) return make();
    v8::Local<v8::String> made = make();
    names_.emplace(name, v8::Eternal<v8::String>(isolate_, made));
    return made;
  } catch (const std::bad_alloc&) {
    return make();
  }
}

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
