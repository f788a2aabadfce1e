#pragma once
// Shared pieces of the window tests: the local HTTPS backend (one per test
// program), a context whose "end the program" only records, a dismisser for
// modal boxes, and the captured console lines and standard error.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QSettings>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "gui/gui_context.h"
#include "net/https_client.h"
#include "support/console_capture.h"
#include "support/https_backend.h"

// Readable QString values in failure messages.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* os) {
  *os << "{\"" << list.join("\", \"").toStdString() << "\"}";
}
QT_END_NAMESPACE

namespace corvana::gui::test {

class GuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = std::make_unique<corvana::test::HttpsBackend>(); }
  static void TearDownTestSuite() { backend_.reset(); }

  void SetUp() override {
    // Nothing remembered from an earlier test (the store is this run's own).
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "Corvana", "Corvana linker").clear();
    backend().reset();
    http_ = std::make_unique<net::HttpsClient>(backend().ca_file());
    context_.http = http_.get();
    context_.version = "1.1.0";
    context_.backend_url = backend().url();
    context_.manifest_url = backend().url() + "/updates/version_info.json";
    context_.end_program = [this](int status) { end_calls_.push_back(status); };
  }

  static corvana::test::HttpsBackend& backend() { return *backend_; }

  GuiContext context_;
  std::vector<int> end_calls_;

 private:
  static inline std::unique_ptr<corvana::test::HttpsBackend> backend_;
  std::unique_ptr<net::HttpsClient> http_;
};

// Closes the next modal box as soon as it shows, noting its title and text.
class BoxDismisser {
 public:
  BoxDismisser() {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal) return;
      title = modal->windowTitle().toStdString();
      if (auto* box = qobject_cast<QMessageBox*>(modal)) text = box->text().toStdString();
      modal->close();
      ++closed;
    });
    timer_.start();
  }

  std::string title;
  std::string text;
  int closed = 0;

 private:
  QTimer timer_;
};

// Collects the console lines the code under test writes, and standard error.
class CapturedOutput {
 public:
  CapturedOutput() { ::testing::internal::CaptureStderr(); }
  ~CapturedOutput() {
    if (!done_) finish();
  }
  // Stops capturing; returns the console lines alone, each ended by a
  // newline (Qt's own warnings go to standard error).
  std::string finish() {
    done_ = true;
    out_ = console_->text();
    console_.reset();
    err_ = ::testing::internal::GetCapturedStderr();
    return out_;
  }
  std::string all() const { return out_ + err_; }
  const std::string& out() const { return out_; }

 private:
  std::optional<corvana::test::ConsoleCapture> console_{std::in_place};
  bool done_ = false;
  std::string out_, err_;
};

// Runs the event loop until `done` holds or `limit` passes; true when it held.
template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QTest::qWait(10);
  }
  return true;
}

// Path of a rendered window below the build folder (created on demand).
std::string render_path(const std::string& name);

}  // namespace corvana::gui::test
