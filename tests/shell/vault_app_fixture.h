// An application whose session holds the fixture's open vault on disk, as
// unlock_vault leaves it: the session saves through the application's steps.
#pragma once

#include <memory>

#include "shell_fixture.h"
#include "vault/command_support.h"

namespace quillmar::testing {

class VaultAppTest : public VaultCommandTest {
 protected:
  void SetUp() override {
    VaultCommandTest::SetUp();
    AppOptions options;
    options.paths = temp_app_paths(dir_ / "app");
    app_ = std::make_unique<Application>(shell_, std::move(options));
    slot_->save_steps = app_->vault.save_steps;
    **app_->vault.session.lock() = std::move(slot_);
  }
  void TearDown() override {
    app_.reset();
    VaultCommandTest::TearDown();
  }

  VaultData& open() { return (**app_->vault.session.lock())->data; }

  FakeDesktopShell shell_;
  std::unique_ptr<Application> app_;
};

}  // namespace quillmar::testing
