// The native end of the Wine driver's wire (server/wine_port.h), spoken to
// as the driver speaks it, over a real loopback socket.
#include "server/wine_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/fx2/fx2_board.h"
#include "server/driver_boards.h"
#include "platform/driver_protocol.h"
#include "platform/interface_path.h"
#include "wine_driver/wire.h"

namespace velmora::server {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Message {
  WireHeader header{};
  Bytes body;
};

// Speaks to a port as the driver does; the fixtures below give it boards.
class WireTest : public ::testing::Test {
 protected:

  int Connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_->port());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    port_->Poll(1000);  // accepted
    return fd;
  }

  static void Send(int fd, WireHeader header, const Bytes& body = {}) {
    header.size = static_cast<std::uint32_t>(body.size());
    ASSERT_EQ(::send(fd, &header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    if (!body.empty()) {
      ASSERT_EQ(::send(fd, body.data(), body.size(), 0), static_cast<ssize_t>(body.size()));
    }
  }

  // Serves until `fd` has something to read; false when the port closed it,
  // or sent nothing for a second.
  bool Receive(int fd, Message& message) {
    for (int i = 0;; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) break;
      if (i == 100) return false;
      port_->Poll(10);
    }
    if (::recv(fd, &message.header, sizeof message.header, MSG_WAITALL) !=
        static_cast<ssize_t>(sizeof message.header)) {
      return false;
    }
    message.body.resize(message.header.size);
    return message.body.empty() ||
           ::recv(fd, message.body.data(), message.body.size(), MSG_WAITALL) ==
               static_cast<ssize_t>(message.body.size());
  }

  // The boards of a kWireBoards message.
  static std::vector<WireBoards::Board> Boards(const Message& message) {
    std::vector<WireBoards::Board> boards;
    std::uint32_t count = 0;
    std::memcpy(&count, message.body.data(), 4);
    std::size_t at = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
      WireBoard entry{};
      std::memcpy(&entry, message.body.data() + at, sizeof entry);
      at += sizeof entry;
      boards.push_back({entry.vid, entry.pid,
                        std::string(message.body.begin() + at,
                                    message.body.begin() + at + entry.instance_length)});
      at += entry.instance_length;
    }
    return boards;
  }

  static Bytes OpenBody(const WireBoards::Board& board) {
    const WireBoard entry{board.vid, board.pid, static_cast<std::uint8_t>(board.instance.size())};
    Bytes body(reinterpret_cast<const std::uint8_t*>(&entry),
               reinterpret_cast<const std::uint8_t*>(&entry) + sizeof entry);
    body.insert(body.end(), board.instance.begin(), board.instance.end());
    return body;
  }

  // A file connection on `board`, opened.
  int OpenFile(const WireBoards::Board& board) {
    const int fd = Connect();
    WireHeader open{};
    open.kind = kWireOpen;
    Send(fd, open, OpenBody(board));
    Message opened;
    EXPECT_TRUE(Receive(fd, opened));
    EXPECT_EQ(opened.header.kind, static_cast<std::uint32_t>(kWireOpened));
    EXPECT_EQ(opened.header.status, 0u);
    return fd;
  }

  std::optional<WinePort> port_;
};

class WirePortTest : public WireTest {
 protected:
  WirePortTest() {
    driver_.Plug(board_);
    port_.emplace(served_, 0);
  }
  ~WirePortTest() override { port_.reset(); }

  int OpenFile() { return WireTest::OpenFile(served_.Present().at(0)); }

  fx2::Fx2Board board_{fx2::BoardConfig{}};
  driver::UserSpaceDriver driver_;
  DriverBoards served_{driver_};
};

TEST_F(WirePortTest, ABusConnectionHearsTheBoardsAndTheirDeparture) {
  const int bus = Connect();
  WireHeader watch{};
  watch.kind = kWireWatch;
  Send(bus, watch);
  Message list;
  ASSERT_TRUE(Receive(bus, list));
  EXPECT_EQ(list.header.kind, static_cast<std::uint32_t>(kWireBoards));
  const std::vector<WireBoards::Board> boards = Boards(list);
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0].vid, 0x04B4);
  EXPECT_EQ(boards[0].pid, 0x8613);
  EXPECT_EQ(platform::DriverInterfacePath(boards[0].vid, boards[0].pid, boards[0].instance),
            "\\\\?\\usb#vid_04b4&pid_8613#" + boards[0].instance +
                "#{d2958cfd-f0e1-4752-8aff-06d5b4411024}");

  served_.Unplug(board_);
  port_->Rescan();
  ASSERT_TRUE(Receive(bus, list));
  EXPECT_TRUE(Boards(list).empty());
  ::close(bus);
}

// A buffered control request comes back whole: the block, then the data
// stage, with a count that covers both.
TEST_F(WirePortTest, RequestsOnAnOpenedBoardAreAnsweredAsTheDriverAnswersThem) {
  const int file = OpenFile();
  WireHeader address{};
  address.kind = kWireIoctl;
  address.code = platform::kIoctlGetUsbAddress;
  address.in_size = 1;
  address.out_size = 1;
  Send(file, address, {0});
  Message answer;
  ASSERT_TRUE(Receive(file, answer));
  EXPECT_EQ(answer.header.status, 1u);
  EXPECT_EQ(answer.header.returned, 1u);
  ASSERT_EQ(answer.body.size(), 1u);
  EXPECT_EQ(answer.body[0], 1);  // the first the hub gives

  platform::DriverRequestBlock block{};
  block.requestType = 0x80;
  block.request = 6;  // GET_DESCRIPTOR, the device descriptor
  block.value = 0x0100;
  block.length = 18;
  block.timeoutSeconds = 10;
  block.dataOffset = platform::kRequestBlockSize;
  block.dataLength = 18;
  Bytes in(platform::kRequestBlockSize + 18);
  platform::StoreBlock(block, in.data());
  WireHeader control{};
  control.kind = kWireIoctl;
  control.code = platform::kIoctlControlTransfer;
  control.in_size = static_cast<std::uint32_t>(in.size());
  control.out_size = static_cast<std::uint32_t>(in.size());
  Send(file, control, in);
  ASSERT_TRUE(Receive(file, answer));
  EXPECT_EQ(answer.header.status, 1u);
  EXPECT_EQ(answer.header.returned, platform::kRequestBlockSize + 18);
  ASSERT_EQ(answer.body.size(), platform::kRequestBlockSize + 18);
  EXPECT_EQ(Bytes(answer.body.begin(), answer.body.begin() + 6),
            Bytes(in.begin(), in.begin() + 6));
  EXPECT_EQ(Bytes(answer.body.begin() + 38, answer.body.begin() + 42),
            (Bytes{18, 1, 0x00, 0x02}));

  // The cable pulled: the file's requests fail from then on.
  served_.Unplug(board_);
  port_->Rescan();
  Send(file, address, {0});
  ASSERT_TRUE(Receive(file, answer));
  EXPECT_EQ(answer.header.status, 0u);
  EXPECT_TRUE(answer.body.empty());
  ::close(file);
}

TEST_F(WirePortTest, UnknownBoardsAndMalformedMessagesEndTheConnection) {
  const int stranger = Connect();
  WireHeader open{};
  open.kind = kWireOpen;
  Send(stranger, open, OpenBody({0x04B4, 0x8613, "no-such-instance"}));
  Message answer;
  ASSERT_TRUE(Receive(stranger, answer));
  EXPECT_EQ(answer.header.status, 1u);
  EXPECT_FALSE(Receive(stranger, answer)) << "closed";
  ::close(stranger);

  const int file = OpenFile();
  WireHeader bad{};
  bad.kind = kWireIoctl;
  bad.code = platform::kIoctlGetUsbAddress;
  bad.in_size = 4;  // more than the body carries
  bad.out_size = 1;
  Send(file, bad, {0});
  EXPECT_FALSE(Receive(file, answer));
  ::close(file);

  const int unopened = Connect();
  Send(unopened, bad, Bytes(4));
  EXPECT_FALSE(Receive(unopened, answer)) << "a request before any open";
  ::close(unopened);
}

// Boards whose direct requests wait until the driver gives up on them, as an
// IN waits on a board with nothing to send; their other requests answer at
// once.
class WaitingBoards : public WireBoards {
 public:
  std::vector<Board> Present() override { return {{1, 1, "a"}, {1, 1, "b"}}; }
  std::unique_ptr<File> Open(const Board&) override { return std::make_unique<WaitingFile>(*this); }

  void AwaitWaiting(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ == n; });
  }
  void AwaitGaveUp(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return gave_up_ == n; });
  }

 private:
  class WaitingFile : public File {
   public:
    explicit WaitingFile(WaitingBoards& owner) : owner_(owner) {}
    bool Ioctl(std::uint32_t code, std::span<std::uint8_t>, std::span<std::uint8_t> out,
               std::uint32_t& returned, const std::function<bool()>& abandoned) override {
      if (code != platform::kIoctlDirectTransfer) {
        out[0] = 7;
        returned = 1;
        return true;
      }
      owner_.Count(owner_.waiting_);
      while (!abandoned()) std::this_thread::yield();
      owner_.Count(owner_.gave_up_);
      return false;
    }

   private:
    WaitingBoards& owner_;
  };
  void Count(int& counter) {
    std::lock_guard lock(mutex_);
    ++counter;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  int gave_up_ = 0;
};

class WaitingPortTest : public WireTest {
 protected:
  WaitingPortTest() { port_.emplace(boards_, 0); }
  ~WaitingPortTest() override { port_.reset(); }

  static void SendRequest(int fd, std::uint32_t code) {
    WireHeader request{};
    request.kind = kWireIoctl;
    request.code = code;
    request.in_size = platform::kRequestBlockSize;
    request.out_size = 64;
    Send(fd, request, Bytes(platform::kRequestBlockSize));
  }

  WaitingBoards boards_;
};

// One IN waiting holds neither a request to another board nor the bus; the
// driver hanging up (CancelIo, the handle closed) takes it back, and so does
// the port closing.
TEST_F(WaitingPortTest, AWaitingRequestHoldsOnlyItsOwnFile) {
  const int slow = OpenFile({1, 1, "a"});
  SendRequest(slow, platform::kIoctlDirectTransfer);
  boards_.AwaitWaiting(1);

  const int quick = OpenFile({1, 1, "b"});
  SendRequest(quick, platform::kIoctlGetUsbAddress);
  Message answer;
  ASSERT_TRUE(Receive(quick, answer));
  EXPECT_EQ(answer.header.status, 1u);
  EXPECT_EQ(answer.body, Bytes{7});

  const int bus = Connect();
  WireHeader watch{};
  watch.kind = kWireWatch;
  Send(bus, watch);
  ASSERT_TRUE(Receive(bus, answer));
  EXPECT_EQ(Boards(answer).size(), 2u);

  pollfd p{slow, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the IN still waits";
  ::shutdown(slow, SHUT_RDWR);
  boards_.AwaitGaveUp(1);
  ::close(slow);

  SendRequest(quick, platform::kIoctlDirectTransfer);
  boards_.AwaitWaiting(2);
  port_.reset();
  boards_.AwaitGaveUp(2);
  ::close(quick);
  ::close(bus);
}

}  // namespace
}  // namespace velmora::server
