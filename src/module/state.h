// Per-environment state of the addon.
//
// Node.js runs one environment (isolate, context, event loop) on the main
// thread and one on each worker thread, and may tear a worker's down while
// thread-pool jobs of it are still running or JavaScript objects of it are
// still alive. Everything the addon must finish or release at that moment is
// counted here; a cleanup hook of the environment does the rest.
#ifndef PNGMILL_MODULE_STATE_H_
#define PNGMILL_MODULE_STATE_H_

#include <uv.h>
#include <v8.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "module/keys.h"

// For the addon's thread_local variables: the initial-exec model places them
// in the static TLS block that the C library reserves for libraries loaded
// later (a few pointers fit easily), so a read is one load from the thread
// pointer rather than a call to __tls_get_addr. That also keeps them out of
// the dynamic TLS that LeakSanitizer tracks through that call, which on GCC
// 12 with glibc 2.36 it sometimes records with a bogus range and then
// faults on while scanning at exit.
#define PNGMILL_THREAD_LOCAL __attribute__((tls_model("initial-exec"))) thread_local

namespace pngmill {

// A native object owned by a JavaScript object of one environment, which the
// garbage collector may never finalise if the environment ends first.
class EnvironmentResource {
 public:
  virtual ~EnvironmentResource() = default;
  // Called by the environment's cleanup hook: free every native resource.
  // Script can no longer run when this is called.
  virtual void ReleaseAtTeardown() = 0;
};

class ModuleState {
 public:
  ModuleState(const ModuleState&) = delete;
  ModuleState& operator=(const ModuleState&) = delete;

  // The state of the environment running on this thread, made (with its
  // cleanup hook) on first use. Only JavaScript threads call this.
  static ModuleState* ForIsolate(v8::Isolate* isolate);
  // The state of this thread's environment, or nullptr before registration
  // and after teardown.
  static ModuleState* Current();

  uv_loop_t* loop() const { return loop_; }
  // True once the environment is being torn down: completions must no longer
  // call into script.
  bool closing() const { return closing_; }

  void JobQueued() { ++jobsInFlight_; }
  void JobDone() { --jobsInFlight_; }

  void Track(EnvironmentResource* resource) { resources_.insert(resource); }
  void Untrack(EnvironmentResource* resource) { resources_.erase(resource); }

  // The property name `key` of this environment's isolate. The names are
  // eternal handles: they live as long as the isolate, which a worker's
  // teardown disposes of with everything else of it, and need no release.
  v8::Local<v8::String> Key(K key) {
    if (!keysMade_) MakeKeys();
    return keys_[static_cast<size_t>(key)].Get(isolate_);
  }
  // A property name the glue spells as a C string (the encode options, the
  // animation's fields), internalized once for the environment: made afresh,
  // a name costs a UTF-8 decode and a string-table lookup each time, and an
  // encode reads some thirty of them. The names are the module's own, so the
  // table stays small; past kMaxNames a name is made afresh.
  v8::Local<v8::String> Name(const char* name);

 private:
  ModuleState(v8::Isolate* isolate, uv_loop_t* loop) : isolate_(isolate), loop_(loop) {}
  static void Cleanup(void* arg);
  void MakeKeys();

  v8::Isolate* isolate_;
  uv_loop_t* loop_;
  bool keysMade_ = false;
  v8::Eternal<v8::String> keys_[kKeyCount];
  static constexpr size_t kMaxNames = 256;
  std::unordered_map<std::string, v8::Eternal<v8::String>> names_;
  bool closing_ = false;
  size_t jobsInFlight_ = 0;
  std::unordered_set<EnvironmentResource*> resources_;
};

}  // namespace pngmill

#endif  // PNGMILL_MODULE_STATE_H_
