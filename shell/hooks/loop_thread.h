// A GLib main context whose loop runs on a thread of its own: sources
// attached to it, and D-Bus signals and objects subscribed while it is the
// thread default (Default), are served there.
//
//   LoopThread loop;
//   { LoopThread::Default d(loop); subscription = g_dbus_connection_signal_subscribe(...); }
//   loop.Start();
//   ...
//   loop.Stop();   // also in the destructor
//
// Start and Stop from one thread; Context() from any.
#pragma once

#include <glib.h>

#include <thread>

namespace kestrune {

class LoopThread {
 public:
  LoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}
  ~LoopThread() {
    Stop();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  GMainContext* Context() const { return context_; }

  void Start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([context = context_, loop = loop_] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
  }

  // Quits through the loop's own context (a quit before the loop runs would
  // be lost) and joins. Idempotent.
  void Stop() {
    if (!thread_.joinable()) return;
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }

  // The loop's context as this thread's default while it lives.
  class Default {
   public:
    explicit Default(LoopThread& loop) : context_(loop.context_) { g_main_context_push_thread_default(context_); }
    ~Default() { g_main_context_pop_thread_default(context_); }
    Default(const Default&) = delete;
    Default& operator=(const Default&) = delete;

   private:
    GMainContext* context_;
  };

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace kestrune
