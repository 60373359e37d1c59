/*
 * Answers as a session whose start has already succeeded, using the token, size and monitor
 * rectangle given at construction and constants for the rest. Nothing in it changes afterwards:
 * closed stays false and on_closed drops its callback, so a test cannot see a session end through
 * it.
 */
#pragma once
// A granted screen-cast session without a desktop behind it, for tests of what happens around the dialog.

#include <functional>
#include <optional>
#include <string>

#include "qor-capture/wayland/portal_screencast.hpp"

namespace qor::capture::test_support {

class FakeSession final : public portal_screencast::Session {
 public:
  FakeSession(std::string token, std::optional<core::Size> size, std::optional<core::Rect> rect = std::nullopt)
      : token_(std::move(token)), size_(size), rect_(rect) {}
  std::uint32_t node_id() const override { return 42; }
  std::optional<core::Size> size() const override { return size_; }
  std::optional<core::Rect> monitor_rect() const override { return rect_; }
  portal_screencast::SourceType source_type() const override { return portal_screencast::SourceType::Monitor; }
  bool cursor_as_metadata() const override { return true; }
  const std::string& restore_token() const override { return token_; }
  // There is no stream behind node 42, so each call gives -1, which is no valid descriptor.
  int take_pipewire_fd() override { return -1; }
  bool closed() const override { return false; }
  void on_closed(std::function<void()>) override {}

 private:
  std::string token_;
  std::optional<core::Size> size_;
  std::optional<core::Rect> rect_;
};

}  // namespace qor::capture::test_support
