#include "stores/dbus_library.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "velmorin/test_support/temp_dir.hpp"

namespace {

using velmorin::secret_service::detail::connect_session_bus;
using velmorin::secret_service::detail::ConnectFault;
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

// DBUS_SESSION_BUS_ADDRESS set for one scope, as it was afterwards.
class BusAddressVariable {
 public:
  explicit BusAddressVariable(const std::string& address) {
    if (const char* set = std::getenv(name)) saved_ = set;
    ::setenv(name, address.c_str(), 1);
  }
  ~BusAddressVariable() {
    if (saved_) {
      ::setenv(name, saved_->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  BusAddressVariable(const BusAddressVariable&) = delete;
  BusAddressVariable& operator=(const BusAddressVariable&) = delete;

 private:
  static constexpr const char* name = "DBUS_SESSION_BUS_ADDRESS";
  std::optional<std::string> saved_;
};

// A socket another user listens on: what the path of a bus that has ended
// looks like once someone else has bound it. The kernel records who called
// listen, and that is who the client sees at the other end.
class OtherUsersSocket {
 public:
  static constexpr uid_t other = 65534;

  explicit OtherUsersSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    bound_ =
        fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    bound_ = bound_ && ::seteuid(other) == 0;
    bound_ = bound_ && ::listen(fd_, 16) == 0;
    bound_ = ::seteuid(0) == 0 && bound_;
  }
  ~OtherUsersSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool listening() const { return bound_; }

  // Every connection made so far, with what each sent before closing; the
  // client has closed them all by now.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    for (;;) {
      const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) break;
      std::string bytes;
      char buffer[256];
      ssize_t n = 0;
      while ((n = ::read(peer, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<std::size_t>(n));
      ::close(peer);
      out.push_back(bytes);
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Only local sockets whose listener is the effective user are used; another
// user's socket is closed before a byte goes out, and the next entry of the
// address is tried.
TEST(SessionBus, ConnectsOnlyToABusOfTheEffectiveUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "listening as another user needs root";
  const velmorin::test::TestDir scratch;
  const std::string foreign = "unix:path=" + (scratch / "foreign").string();
  const std::string missing = "unix:path=" + (scratch / "missing").string();
  OtherUsersSocket socket((scratch / "foreign").string());
  ASSERT_TRUE(socket.listening());

  struct Case {
    std::string address;
    ConnectFault fault;
    std::string named;  // the address the failure names
    int attempts;       // connections the other user's socket gets
  };
  const std::vector<Case> cases = {
      {foreign, ConnectFault::other_user, foreign, 1},
      {missing + ";" + foreign, ConnectFault::other_user, foreign, 1},
      {foreign + ";" + missing, ConnectFault::other_user, foreign, 1},
      {"tcp:host=127.0.0.1,port=9", ConnectFault::refused_address, "tcp:host=127.0.0.1,port=9", 0},
      {"autolaunch:", ConnectFault::refused_address, "autolaunch:", 0},
      {"unix:tmpdir=" + scratch.path().string(), ConnectFault::refused_address,
       "unix:tmpdir=" + scratch.path().string(), 0},
      {"not an address", ConnectFault::refused_address, "not an address", 0},
      {missing, ConnectFault::no_bus, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const BusAddressVariable variable(c.address);
    auto connection = connect_session_bus();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().fault, c.fault);
    EXPECT_EQ(connection.error().address, c.named);
    if (c.fault == ConnectFault::other_user) {
      EXPECT_EQ(connection.error().owner, OtherUsersSocket::other);
    }
    const auto received = socket.received();
    EXPECT_EQ(received.size(), static_cast<std::size_t>(c.attempts));
    for (const auto& bytes : received) EXPECT_EQ(bytes, "") << "the other user's bus was greeted";
  }

  // Another user's bus listed first does not hide the user's own after it.
  const char* own = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (own == nullptr) return;  // no session bus of our own here
  const BusAddressVariable variable(foreign + ";" + own);
  auto connection = connect_session_bus();
  ASSERT_TRUE(connection);
  EXPECT_TRUE(connection->connected());
  EXPECT_EQ(socket.received(), std::vector<std::string>{""});
}

TEST(DbusLibrary, LoadsEveryFunctionOnce) {
  const auto* table = dbus_library();
  ASSERT_NE(table, nullptr) << "libdbus-1.so.3 missing or incomplete";
  EXPECT_NE(table->connection_send_with_reply_and_block, nullptr);
  EXPECT_EQ(dbus_library(), table);
}

}  // namespace
