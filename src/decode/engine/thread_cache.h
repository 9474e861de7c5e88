// thread_cache: an object each thread makes on first use and keeps until it
// ends, such as an inflater's state.
//
// The object is freed by a pthread key's destructor, not by a thread_local
// with a destructor: the latter makes the binary import
// __cxa_thread_atexit_impl, which glibc has only since 2.18, and the
// prebuilt binaries load on 2.17. The thread_local pointer stays trivial, so
// a read is still one load from the thread pointer (initial-exec model).
#ifndef PNGMILL_DECODE_ENGINE_THREAD_CACHE_H_
#define PNGMILL_DECODE_ENGINE_THREAD_CACHE_H_

#include <pthread.h>

namespace pngmill {
namespace engine {

// T* Make() gives a new object or nullptr; void Free(T*) frees one.
template <typename T, T* (*Make)(), void (*Free)(T*)>
class ThreadCache {
 public:
  // This thread's object, made now if it has none (nullptr when there is no
  // memory for it, or no key: nothing is then kept).
  static T* Get() {
    static thread_local T* current __attribute__((tls_model("initial-exec"))) = nullptr;
    if (current == nullptr) {
      static const Key key;
      T* made = Make();
      if (made == nullptr) return nullptr;
      if (!key.made || pthread_setspecific(key.key, made) != 0) {
        Free(made);
        return nullptr;
      }
      current = made;
    }
    return current;
  }

 private:
  struct Key {
    pthread_key_t key;
    bool made;
    Key()
        : made(pthread_key_create(&key, [](void* value) { Free(static_cast<T*>(value)); }) == 0) {}
  };
};

}  // namespace engine
}  // namespace pngmill

#endif  // PNGMILL_DECODE_ENGINE_THREAD_CACHE_H_
