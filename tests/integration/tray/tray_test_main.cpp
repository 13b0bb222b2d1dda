// QtDBus wants an application object before the first connection.
#include <gtest/gtest.h>

#include <QCoreApplication>

// Under ThreadSanitizer: QtDBus' connection thread hands data over through Qt's
// and libdbus' own locking, which is not instrumented; only races in code built
// here are reported. TSAN_OPTIONS from the environment still apply on top.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
