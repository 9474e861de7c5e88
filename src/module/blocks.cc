#include "module/blocks.h"

#include <dlfcn.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace pngmill {

namespace {

// Blocks waiting to be freed, as a list threaded through the blocks
// themselves (each begins with the address of the next), so that handing one
// over allocates nothing, whatever thread V8 frees it on. Made once and never
// destroyed: V8 may free a Buffer while the process exits, after static
// destructors have run.
class Releaser {
 public:
  static Releaser* Get() {
    static Releaser* const releaser = new Releaser();
    return releaser;
  }

  // Starts the thread; true when it runs. Only JavaScript threads call this.
  bool Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ && !failed_) {
      try {
        // Detached: it waits for blocks until the process ends, which needs
        // nothing of it (what is still queued then goes with the process).
        std::thread(&Releaser::Run, this).detach();
        running_ = true;
      } catch (const std::system_error&) {
        failed_ = true;
      }
    }
    return running_;
  }

  // Queues `block` (of kReleaseAsideBytes or more); frees it here when the
  // thread never started.
  void Release(void* block) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (running_) {
        *static_cast<void**>(block) = head_;
        head_ = block;
        block = nullptr;
      }
    }
    if (block == nullptr) {
      wake_.notify_one();
    } else {
      std::free(block);
    }
  }

 private:
  Releaser() = default;

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return head_ != nullptr; });
      void* block = head_;
      head_ = nullptr;
      lock.unlock();
      while (block != nullptr) {
        void* next = *static_cast<void**>(block);
        std::free(block);
        block = next;
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  void* head_ = nullptr;
  bool running_ = false;
  bool failed_ = false;
};

// V8 calls this where it frees the Buffer's backing store: on the JavaScript
// thread during a collection or the isolate's disposal, or on one of its own
// threads.
void FreeBlock(void* data, size_t size, void* /* unused */) { ReleaseBlock(data, size); }

// Keeps this library loaded to the end of the process (see blocks.h), once.
bool PinLibrary() {
  static const bool pinned = [] {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&FreeBlock), &info) == 0 || info.dli_fname == nullptr) {
      return false;
    }
    // A second reference, never dropped, to the library already loaded, and
    // one that stays even if every other is.
    return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
  }();
  return pinned;
}

}  // namespace

void ReleaseBlock(void* data, size_t size) {
  if (data == nullptr) return;
  if (size >= kReleaseAsideBytes) {
    Releaser::Get()->Release(data);
  } else {
    std::free(data);
  }
}

v8::MaybeLocal<v8::Object> AdoptBlock(uint8_t* data, size_t size) {
  if (size < kReleaseAsideBytes || !PinLibrary() || !Releaser::Get()->Start()) {
    // Node.js frees these itself, with free().
    return Nan::NewBuffer(reinterpret_cast<char*>(data), static_cast<uint32_t>(size));
  }
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  Nan::EscapableHandleScope scope;
  v8::Local<v8::ArrayBuffer> memory = v8::ArrayBuffer::New(
      isolate, v8::ArrayBuffer::NewBackingStore(data, size, FreeBlock, nullptr));
  v8::Local<v8::Uint8Array> buffer;
  // An ArrayBuffer that no Buffer came to view is collected like any other,
  // and its block freed with it.
  if (!node::Buffer::New(isolate, memory, 0, size).ToLocal(&buffer)) return {};
  return scope.Escape(buffer);
}

}  // namespace pngmill
