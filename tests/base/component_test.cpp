#include "base/component.h"

#include <gtest/gtest.h>

namespace wpk {
namespace {

class Watcher : public TwpkComponent_Base {
public:
  TwpkComponent_Base* removed = nullptr;
  int calls = 0;

protected:
  void Notification(TwpkComponent_Base* c, TOperation op) override {
    if (op == TOperation::opRemove) { removed = c; ++calls; }
  }
};

TEST(ComponentBase, VersionAndLoadingPhase) {
  Watcher w;
  EXPECT_EQ(w.Version(), "2025.5.0");
  EXPECT_FALSE(w.IsLoading());
  w.BeginLoading();
  EXPECT_TRUE(w.IsLoading());
  w.Loaded();
  EXPECT_FALSE(w.IsLoading());
}

TEST(ComponentBase, FreeNotificationIsMutualAndRemovable) {
  Watcher a;
  {
    auto b = std::make_unique<Watcher>();
    a.FreeNotification(b.get());
    TwpkComponent_Base* raw = b.get();
    b.reset();
    EXPECT_EQ(a.removed, raw);
    EXPECT_EQ(a.calls, 1);
  }
  {
    Watcher c;
    a.FreeNotification(&c);
    a.RemoveFreeNotification(&c);
  }
  EXPECT_EQ(a.calls, 1) << "a removed notification must not fire";
  // The other direction: destroying a tells b, and b must not touch a later.
  auto b = std::make_unique<Watcher>();
  {
    Watcher d;
    d.FreeNotification(b.get());
  }
  EXPECT_EQ(b->calls, 1);
}

}  // namespace
}  // namespace wpk
