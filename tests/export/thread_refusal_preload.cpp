// Preloaded into a process, refuses every thread it asks for, as a system at its thread limit
// does (EAGAIN, which std::thread throws as std::system_error).
#include <pthread.h>

#include <cerrno>

extern "C" int pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
  return EAGAIN;
}
