#include "dbus_library.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "velmorin/test_support/temp_dir.hpp"

namespace {

using velmorin::secret_service::detail::dbus_library;
using velmorin::secret_service::detail::usable_user_bus;

class UserBusTest : public testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_ + "/bus";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_.c_str(), socket_.size() + 1);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  const velmorin::test::TestDir scratch_;
  const std::string dir_ = scratch_.path().string();
  std::string socket_;
  int fd_ = -1;
};

TEST_F(UserBusTest, AcceptsOnlyASocketOfTheEffectiveUser) {
  EXPECT_TRUE(usable_user_bus(socket_, ::geteuid()));
  EXPECT_FALSE(usable_user_bus(socket_, ::geteuid() + 1));
  EXPECT_FALSE(usable_user_bus(dir_ + "/missing", ::geteuid()));
  EXPECT_FALSE(usable_user_bus(dir_, ::geteuid())) << "a directory";

  const std::string file = dir_ + "/file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(usable_user_bus(file, ::geteuid())) << "a regular file";

  // A link to a good socket is not the socket: a link can be planted where
  // the socket should be.
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(socket_.c_str(), link.c_str()), 0);
  EXPECT_FALSE(usable_user_bus(link, ::geteuid()));
}

TEST_F(UserBusTest, RejectsASocketHandedToAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  ASSERT_EQ(::lchown(socket_.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(usable_user_bus(socket_, ::geteuid()));
  EXPECT_TRUE(usable_user_bus(socket_, 65534));
}

TEST(DbusLibrary, LoadsEveryFunctionOnce) {
  const auto* table = dbus_library();
  ASSERT_NE(table, nullptr) << "libdbus-1.so.3 missing or incomplete";
  EXPECT_NE(table->connection_send_with_reply_and_block, nullptr);
  EXPECT_EQ(dbus_library(), table);
}

}  // namespace
