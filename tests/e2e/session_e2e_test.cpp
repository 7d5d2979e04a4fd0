// The first real session, end to end: a host process (RDCServer on the Xvfb screen) and this
// process as the viewer (RDCClientBackend with its desktop front ends on offscreen windows),
// joined by a TLS transport with node contexts on loopback. The test puts pictures on the X
// screen with windows of its own and checks what the viewer shows, what reaches the X server
// from the viewer's window, the clipboard both ways, pushed files, and the quality control
// driven by the viewer's acknowledgements; and a file list offered by the host, mounted as
// a drive on the viewer and read by plain programs.
#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QUrl>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <gtest/gtest.h>

#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <future>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "hubmodule/shared/common/IO/Transport.h"
#include "platform/nfsmount/NfsMount.h"
#include "platform/nfsmount/NfsRpcClient.h"
#include "rdc/connection/RDCConnection.h"
#include "rdc/nfs/VirtualDrive.h"
#include "rdc/frontend/RDCClientFrontend.h"
#include "rdc/protocol/Messages.h"
#include "rdc/session/RDCClientBackend.h"
#include "rdc/viewer/RDCView.h"
#include "rdc/viewer/RDCWindow.h"
#include "tests/support/FakeMountDriver.h"
#include "tests/support/HostProcess.h"
#include "tests/support/LoopbackTls.h"
#include "tests/support/PrivateXvfb.h"
#include "tests/support/XScreen.h"
#include "tests/support/TempDir.h"
#include "tests/support/qt/QtTestSupport.h"

namespace fs = std::filesystem;
namespace proto = kelmark::rdc::protocol;
using vn::test::WaitFor;

namespace {

// Everything under a folder. The host removes its old stream folders while the test looks, so
// a pass that trips over a vanished entry is started again rather than thrown out of.
std::vector<fs::path> TreeOf(const fs::path& root) {
  std::vector<fs::path> out;
  for (int attempt = 0; attempt < 20; ++attempt) {
    out.clear();
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    while (!ec && it != end) {
      out.push_back(it->path());
      it.increment(ec);
    }
    if (!ec) break;
  }
  return out;
}

// Runs a program (no shell) with its standard output in a file, spinning the event loop
// until it ends; its exit status, or -1.
int RunProgram(const std::vector<std::string>& args, const fs::path& output, int timeoutMs = 120000) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return -1;
  int status = -1;
  if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs work on a thread of its own while the event loop turns.
template <typename F>
auto Spun(F work, int timeoutMs = 120000) {
  auto future = std::async(std::launch::async, std::move(work));
  EXPECT_TRUE(WaitFor([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, timeoutMs));
  return future.get();
}

nfs_fh3 Fh(std::string& h) {
  nfs_fh3 fh;
  fh.data.data_len = u_int(h.size());
  fh.data.data_val = h.data();
  return fh;
}

// A volume seen through libnfs as the kernel would: lookups from the root handle, reads
// until the end, directory reads by cookie.
class NfsVolume {
 public:
  NfsVolume(const platform::nfsmount::MountRequest& request, std::string* error)
      : root_(request.rootHandle.begin(), request.rootHandle.end()),
        client_(platform::nfsmount::NfsRpcClient::Connect(request.port, NFS_PROGRAM, NFS_V3, error)) {}
  bool Connected() const { return client_ != nullptr; }

  bool Handle(const fs::path& relative, std::string* out) {
    std::string h = root_;
    for (const auto& element : relative) {
      LOOKUP3args args{};
      args.what.dir = Fh(h);
      std::string name = element.string();
      args.what.name = name.data();
      bool ok = false;
      client_->Call([&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_lookup_async(r, cb, &args, p); },
                    [&](int, void* data) {
                      auto* res = static_cast<LOOKUP3res*>(data);
                      if (!res || res->status != NFS3_OK) return;
                      h.assign(res->LOOKUP3res_u.resok.object.data.data_val, res->LOOKUP3res_u.resok.object.data.data_len);
                      ok = true;
                    });
      if (!ok) return false;
    }
    *out = h;
    return true;
  }

  std::optional<std::string> Read(const fs::path& relative) {
    std::string h;
    if (!Handle(relative, &h)) return std::nullopt;
    std::string content;
    for (bool eof = false; !eof;) {
      READ3args args{};
      args.file = Fh(h);
      args.offset = content.size();
      args.count = 262144;
      bool ok = false;
      client_->Call([&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_read_async(r, cb, &args, p); },
                    [&](int, void* data) {
                      auto* res = static_cast<READ3res*>(data);
                      if (!res || res->status != NFS3_OK) return;
                      auto& ok3 = res->READ3res_u.resok;
                      content.append(ok3.data.data_val, ok3.data.data_len);
                      eof = ok3.eof || ok3.data.data_len == 0;
                      ok = true;
                    });
      if (!ok) return std::nullopt;
    }
    return content;
  }

  std::set<std::string> List(const fs::path& relative) {
    std::set<std::string> names;
    std::string h;
    if (!Handle(relative, &h)) return names;
    uint64_t cookie = 0;
    char verifier[NFS3_COOKIEVERFSIZE] = {};
    for (bool eof = false; !eof;) {
      READDIR3args args{};
      args.dir = Fh(h);
      args.cookie = cookie;
      std::memcpy(args.cookieverf, verifier, sizeof verifier);
      args.count = 8192;
      bool ok = false;
      client_->Call([&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_readdir_async(r, cb, &args, p); },
                    [&](int, void* data) {
                      auto* res = static_cast<READDIR3res*>(data);
                      if (!res || res->status != NFS3_OK) return;
                      auto& ok3 = res->READDIR3res_u.resok;
                      std::memcpy(verifier, ok3.cookieverf, sizeof verifier);
                      // Entries may sit at unaligned addresses: read each by a copy.
                      for (entry3* next = ok3.reply.entries; next;) {
                        entry3 e;
                        std::memcpy(&e, next, sizeof e);
                        next = e.nextentry;
                        if (std::string(e.name) != "." && std::string(e.name) != "..") names.insert(e.name);
                        cookie = e.cookie;
                      }
                      eof = ok3.reply.eof;
                      ok = true;
                    });
      if (!ok) break;
    }
    return names;
  }

 private:
  std::string root_;
  std::unique_ptr<platform::nfsmount::NfsRpcClient> client_;
};

// The desktop front end, noting every rectangle the session hands it.
class RecordingFrontend : public RDCClientFrontend {
 public:
  using RDCClientFrontend::RDCClientFrontend;
  void OnFrame(const RDCFrame& frame) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      rects_.push_back({frame.X, frame.Y, frame.Width, frame.Height});
    }
    RDCClientFrontend::OnFrame(frame);
  }
  std::vector<RDCRect> TakeRects() {
    std::lock_guard<std::mutex> g(lock_);
    return std::exchange(rects_, {});
  }

 private:
  std::mutex lock_;
  std::vector<RDCRect> rects_;
};

// Forwards to a socket and, while held, keeps the viewer's writes (its acknowledgements
// among them) from leaving: they wait, in order, and go when the hold ends. The viewer's
// reading goes on meanwhile, so it still sees what the host sends; a cut stops that too, as a
// broken link would, until it ends.
class HoldableSocket : public tarvik::IO::Socket {
 public:
  explicit HoldableSocket(tarvik::IO::Socket::Ptr inner) : Socket(inner->GetName()), inner_(std::move(inner)) {}
  int Read(void* b, size_t n, int* e) override {
    {
      std::unique_lock<std::mutex> g(lock_);
      cutEnded_.wait(g, [&] { return !cut_; });
    }
    return inner_->Read(b, n, e);
  }
  int Write(const void* d, size_t n, int* e) override {
    std::lock_guard<std::mutex> g(lock_);
    if (held_) {
      const auto* p = static_cast<const uint8_t*>(d);
      waiting_.insert(waiting_.end(), p, p + n);
      if (e) *e = 0;
      return int(n);
    }
    if (!FlushLocked(e)) return -1;
    return inner_->Write(d, n, e);
  }
  bool IsConnected() override { return inner_->IsConnected(); }
  void Close() override {
    Cut(false);
    inner_->Close();
  }
  int GetKind() override { return inner_->GetKind(); }
  void WaitReady(bool write, int ms) override { inner_->WaitReady(write, ms); }
  void Hold(bool on) {
    std::lock_guard<std::mutex> g(lock_);
    held_ = on;
    int error = 0;
    if (!on) FlushLocked(&error);
  }
  // Both ways: writes wait as with Hold, reads wait for the end of the cut.
  void Cut(bool on) {
    Hold(on);
    std::lock_guard<std::mutex> g(lock_);
    cut_ = on;
    cutEnded_.notify_all();
  }

 private:
  bool FlushLocked(int* e) {
    if (waiting_.empty()) return true;
    int error = 0;
    const int written = tarvik::IO::WriteAll(inner_, waiting_.data(), waiting_.size(), &error);
    if (e) *e = error;
    const bool ok = written >= 0 && size_t(written) == waiting_.size() && error == 0;
    waiting_.clear();
    return ok;
  }

  tarvik::IO::Socket::Ptr inner_;
  std::mutex lock_;
  std::condition_variable cutEnded_;
  bool held_ = false;
  bool cut_ = false;
  std::vector<uint8_t> waiting_;
};

class Session : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    RDCClientFrontend::InstallAsDefault();
  }

  void SetUp() override {
    if (!screen_.Open()) GTEST_SKIP() << "no X server";
    fs::create_directories(dir_.path() / "run");
    fs::create_directories(dir_.path() / "viewer");
    host_ = std::make_unique<vn::e2e::HostProcess>(VN_E2E_HOST);
    ASSERT_TRUE(host_->Running());
    const std::string first = host_->ReadLine();
    ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
    port_ = uint16_t(std::stoi(first.substr(5)));
  }

  void TearDown() override {
    if (session_) session_->Close();
    session_.reset();
    host_.reset();
    vn::test::SpinFor(50);
  }

  // Host launched with hostEncoding; the viewer connected over TLS, launched with
  // viewerEncoding, its window open and every monitor wanted.
  void Start(int hostEncoding, int viewerEncoding, int fps = 10, bool holdable = false, uint64_t watchdogMs = 0) {
    ASSERT_EQ(host_->Command("launch " + std::to_string(hostEncoding) + " 70 " + std::to_string(fps)), "ok");
    host_->Write("accept");
    uint64_t hostNode = 0;
    auto transport = vn::e2e::ConnectTls(port_, "2002", &hostNode);
    ASSERT_TRUE(transport);
    EXPECT_EQ(hostNode, 1001u);
    ASSERT_EQ(host_->ReadLine(), "ok 2002");
    if (holdable) {
      socket_ = std::make_shared<HoldableSocket>(transport->GetSocket());
      transport_ = transport;  // keeps the TLS transport (and its socket) alive
      transport = tarvik::IO::CreateTransport(socket_);
    }
    RDCClientBackend::Options o;
    o.makeFrontend = [this](int id, std::shared_ptr<RDCClientBackend> backend) {
      auto fe = std::make_shared<RecordingFrontend>(id, std::move(backend));
      std::lock_guard<std::mutex> g(lock_);
      frontends_.push_back(fe);
      return fe;
    };
    o.receivedFilesRoot = (dir_.path() / "viewer").string();
    if (watchdogMs) o.watchdogMs = watchdogMs;
    session_ = CreateRDCClientBackend(o);
    ASSERT_TRUE(session_->Launch(proto::EncodingType(viewerEncoding), 70, false, fps,
                                 [](const SL::Screen_Capture::Monitor&, bool, uint32_t) {}, [] {}));
    session_->AddTransport(transport, 10);
    ASSERT_TRUE(WaitFor([&] { return Frontend() && Frontend()->Window(); }, 10000));
    std::set<int32_t> monitors = {Frontend()->GetMonitorId()};
    const proto::StreamSettings wanted{.frameRate = static_cast<uint8_t>(fps), .quality = 70,
                                       .disableUIEffects = false, .adjustResolution = false,
                                       .encoding = proto::EncodingType(viewerEncoding)};
    ASSERT_TRUE(session_->SendSettings(wanted, &monitors));
  }

  std::shared_ptr<RecordingFrontend> Frontend() {
    std::lock_guard<std::mutex> g(lock_);
    return frontends_.empty() ? nullptr : frontends_[0];
  }
  const QImage& Picture() { return Frontend()->Window()->ImageView()->picture(); }

  // Mean absolute difference per colour channel between the viewer's picture and the
  // screen; -1 while the picture is missing or of another size.
  double Difference(const std::vector<uint32_t>& screen) {
    const QImage& p = Picture();
    if (p.isNull() || p.width() != screen_.Width() || p.height() != screen_.Height()) return -1;
    uint64_t sum = 0;
    for (int y = 0; y < p.height(); ++y) {
      auto* row = reinterpret_cast<const uint32_t*>(p.constScanLine(y));
      for (int x = 0; x < p.width(); ++x) {
        uint32_t a = row[x], b = screen[size_t(y) * p.width() + x];
        for (int s = 0; s < 24; s += 8) sum += uint32_t(std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)));
      }
    }
    return double(sum) / (double(p.width()) * p.height() * 3);
  }
  // Waits until the viewer shows the screen within maxError (0: exactly).
  bool Shows(double maxError, int timeoutMs = 10000) {
    auto screen = screen_.Grab();
    double d = -1;
    bool ok = WaitFor([&] {
      d = Difference(screen);
      return d >= 0 && d <= maxError;
    }, timeoutMs);
    if (!ok) ADD_FAILURE() << "viewer differs from the screen by " << d << " on average";
    return ok;
  }

  // Waits until the viewer's pixel at x, y is within 24 levels per channel of rgb (0xRRGGBB).
  bool ShowsColourAt(int x, int y, uint32_t rgb, int timeoutMs) {
    return WaitFor([&] {
      const uint32_t p = Picture().pixel(x, y) & 0xFFFFFF;
      for (int shift : {0, 8, 16})
        if (std::abs(int((p >> shift) & 0xFF) - int((rgb >> shift) & 0xFF)) >= 24) return false;
      return true;
    }, timeoutMs);
  }

  void PictureAndChangesTravel(double maxError) {
    // One window per host monitor, with the monitor's size.
    ASSERT_EQ(frontends_.size(), 1u);
    EXPECT_EQ(Frontend()->GetMonitorRect(), (RDCRect{0, 0, screen_.Width(), screen_.Height()}));
    EXPECT_EQ(Frontend()->Window()->ImageView()->drawableSize(), QSize(screen_.Width(), screen_.Height()));
    ASSERT_TRUE(Shows(maxError));

    // A change of one area: only rectangles inside it travel, and the viewer shows it.
    // A whole picture may come as well: the viewer's start asks for one per monitor more than
    // once, and a request that reaches the host after its first picture is answered with the
    // next capture, which can be this change. Every other rectangle lies inside the change;
    // a change that came inside a whole picture only is made again in another colour.
    const RDCRect whole{0, 0, screen_.Width(), screen_.Height()};
    bool cameAlone = false;
    for (uint32_t colour : {0xE02010u, 0x10E020u, 0x2010E0u}) {
      Frontend()->TakeRects();
      auto w = screen_.Window(700, 500, 40, 30, colour);
      // The changed area itself first (a small change hardly moves the average).
      ASSERT_TRUE(ShowsColourAt(720, 515, colour, 10000));
      ASSERT_TRUE(Shows(maxError));
      auto rects = Frontend()->TakeRects();
      std::erase(rects, whole);
      for (const auto& r : rects) {
        EXPECT_GE(r.X, 700);
        EXPECT_GE(r.Y, 500);
        EXPECT_LE(r.X + r.Width, 740);
        EXPECT_LE(r.Y + r.Height, 530);
      }
      screen_.Destroy(w);
      if (!rects.empty()) {
        cameAlone = true;
        break;
      }
    }
    EXPECT_TRUE(cameAlone) << "every change came inside a whole picture only";
  }

  vn::test::TempDir dir_;
  vn::test::ScopedEnv config_{"VN_CONFIG_HOME", (dir_.path() / "config").string()};
  vn::test::ScopedEnv runtime_{"XDG_RUNTIME_DIR", (dir_.path() / "run").string()};
  vn::e2e::XScreen screen_;
  std::unique_ptr<vn::e2e::HostProcess> host_;
  uint16_t port_ = 0;
  std::shared_ptr<RDCClientBackend> session_;
  std::shared_ptr<HoldableSocket> socket_;
  tarvik::IO::Transport::Ptr transport_;
  std::mutex lock_;
  std::vector<std::shared_ptr<RecordingFrontend>> frontends_;
};

TEST_F(Session, JpegPictureInputClipboardAndFiles) {
  screen_.Pattern(100, 100, 400, 300);
  ASSERT_NO_FATAL_FAILURE(Start(proto::JPEG, proto::JPEG));
  // JPEG at quality 70 of a desktop with gradients: within 6 levels per channel on average.
  ASSERT_NO_FATAL_FAILURE(PictureAndChangesTravel(6.0));

  // Keys typed and a pointer move and click in the viewer's window reach the X server.
  auto target = screen_.Window(900, 700, 200, 150, 0x808080);
  screen_.Listen(target);
  // The window shows itself when no workspace takes it; input goes to the laid-out picture.
  ASSERT_TRUE(WaitFor([&] { return Frontend()->Window()->isVisible(); }, 5000));
  vn::test::SpinFor(300);
  RDCView* view = Frontend()->Window()->ImageView();
  const QPointF at(view->width() * 1000.0 / screen_.Width(), view->height() * 775.0 / screen_.Height());
  const RDCPoint remote = Frontend()->ViewToRemote({int(at.x()), int(at.y())});
  QEnterEvent enter(at, at, view->mapToGlobal(at));
  QApplication::sendEvent(view, &enter);
  QMouseEvent move(QEvent::MouseMove, at, view->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(view, &move);
  ASSERT_TRUE(WaitFor([&] {
    int x, y;
    return screen_.Pointer(x, y) && x == remote.X && y == remote.Y;
  }, 5000)) << "pointer not at " << remote.X << "," << remote.Y << " track " << Frontend()->Input()->MouseTrack() << " owner " << (Frontend()->Input()->Owner() != nullptr)
             << " cursor " << Frontend()->Input()->RemoteCursorPosition().X << " view " << view->width() << "x"
             << view->height();
  QMouseEvent press(QEvent::MouseButtonPress, at, view->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(view, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, view->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(view, &release);
  for (quint32 code : {38u, 56u}) {  // "a", "b" by their X key codes
    QKeyEvent down(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, code, 0, 0);
    QApplication::sendEvent(view, &down);
    QKeyEvent up(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, code, 0, 0);
    QApplication::sendEvent(view, &up);
  }
  std::vector<std::string> seen;
  ASSERT_TRUE(WaitFor([&] {
    screen_.TakeEvents(seen);
    return seen.size() >= 6;
  }, 5000)) << seen.size() << " events";
  // Keys leave at once, buttons with the next 0.03 s batch: compare each in its order.
  std::vector<std::string> keys, buttons;
  for (auto& e : seen) (e.rfind("key", 0) == 0 ? keys : buttons).push_back(e);
  EXPECT_EQ(keys, (std::vector<std::string>{"key+38", "key-38", "key+56", "key-56"}));
  EXPECT_EQ(buttons, (std::vector<std::string>{"button+1", "button-1"}));
  screen_.Destroy(target);

  // Clipboard text both ways.
  ASSERT_EQ(host_->Command("clip-set written on the host"), "ok");
  ASSERT_TRUE(WaitFor([] { return QApplication::clipboard()->text() == "written on the host"; }, 5000));
  vn::test::SpinFor(200);  // the viewer's watcher passes over its own write first
  QApplication::clipboard()->setText("written in the viewer");
  std::string got;
  ASSERT_TRUE(WaitFor([&] {
    got = host_->Command("clip-get");
    return got == "text written in the viewer";
  }, 5000)) << got;

  // A pushed file lands whole in the host's stream folder; a hostile path lands nowhere.
  const std::string root = host_->Command("root").substr(5);
  ASSERT_FALSE(root.empty());
  auto connection = session_->GetConnection();
  ASSERT_TRUE(connection);
  std::string content(50000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i % 26);
  fs::create_directories(dir_.path() / "out");
  vn::test::WriteFile(dir_.path() / "out" / "report.txt", content);
  vn::test::WriteFile(dir_.path() / "out" / "evil.txt", "evil");
  connection->PeerVersion = 1;  // a host of the push protocol
  auto file = SL::Clipboard_Lite::File::Create((dir_.path() / "out").string(), "report.txt");
  ASSERT_TRUE(session_->SendClipboardChanged(77, {file}));
  ASSERT_TRUE(WaitFor([&] { return vn::test::ReadFile(fs::path(root) / "77" / "report.txt") == content; }, 10000))
      << [&] {
           std::string all = root + ":";
           for (const auto& e : TreeOf(dir_.path())) all += " " + e.string();
           return all;
         }();
  auto evil = SL::Clipboard_Lite::File::Create((dir_.path() / "out").string(), "evil.txt");
  ASSERT_TRUE(connection->Send(proto::MakeFileHeader(proto::FileHeaderType, 78, evil, std::string("../../evil.txt"))));
  ASSERT_TRUE(connection->Send(proto::MakeFileChunk(proto::FileChunkType, 78, evil)));
  ASSERT_TRUE(connection->Send(proto::MakeFileHeader(proto::FileHeaderType, 78, nullptr)));
  // Files are written in order: a file after the hostile one shows its turn has passed.
  auto after = SL::Clipboard_Lite::File::Create((dir_.path() / "out").string(), "report.txt");
  ASSERT_TRUE(session_->SendClipboardChanged(79, {after}));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(fs::path(root) / "79" / "report.txt"); }, 10000));
  for (const auto& e : TreeOf(dir_.path())) {
    if (e.filename() == "evil.txt") {
      EXPECT_EQ(e, dir_.path() / "out" / "evil.txt");
    }
  }
  EXPECT_FALSE(fs::exists(fs::path(root).parent_path() / "evil.txt"));
}

TEST_F(Session, PngPictureIsExact) {
  screen_.Pattern(100, 100, 400, 300);
  ASSERT_NO_FATAL_FAILURE(Start(proto::PNG, proto::PNG));
  ASSERT_NO_FATAL_FAILURE(PictureAndChangesTravel(0));
}

TEST_F(Session, QoiPictureIsExact) {
  screen_.Pattern(150, 50, 300, 200);
  ASSERT_NO_FATAL_FAILURE(Start(proto::QOI, proto::QOI));
  ASSERT_NO_FATAL_FAILURE(PictureAndChangesTravel(0));
}

// A session on a screen larger than full HD, an X server of its own (kept for the suite: the
// fixture's screen connection must end before its server does).
class LargeSession : public Session {
 protected:
  static void SetUpTestSuite() {
    Session::SetUpTestSuite();
    if (vn::test::PrivateXvfb::Missing().empty()) server_ = std::make_unique<vn::test::PrivateXvfb>(2560, 1440);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (!server_) GTEST_SKIP() << vn::test::PrivateXvfb::Missing();
    ASSERT_FALSE(server_->Display().empty()) << "Xvfb did not start";
    display_ = std::make_unique<vn::test::ScopedEnv>("DISPLAY", server_->Display());
    Session::SetUp();
  }

  static inline std::unique_ptr<vn::test::PrivateXvfb> server_;
  std::unique_ptr<vn::test::ScopedEnv> display_;
};

// VP8 codes a picture this large at half size at first (a busy machine would take seconds
// for a whole one): the viewer shows it scaled up to the whole screen, and a change that
// comes through the stream lands in its place.
TEST_F(LargeSession, Vp8PictureLargerThanFullHdIsShownWhole) {
  ASSERT_EQ(screen_.Width(), 2560);
  screen_.Pattern(200, 150, 1600, 1000);
  ASSERT_NO_FATAL_FAILURE(Start(proto::VP8, proto::VP8, 10));
  EXPECT_EQ(Frontend()->GetMonitorRect(), (RDCRect{0, 0, 2560, 1440}));
  ASSERT_TRUE(Shows(12, 30000));
  Frontend()->TakeRects();
  auto w = screen_.Window(1900, 1100, 300, 200, 0xE02010);
  ASSERT_TRUE(ShowsColourAt(2050, 1200, 0xE02010, 30000));
  ASSERT_TRUE(Shows(12, 30000));
  for (const auto& r : Frontend()->TakeRects()) EXPECT_EQ(r, (RDCRect{0, 0, 2560, 1440})) << "video goes whole";
  screen_.Destroy(w);
}

TEST_F(Session, HeldAcknowledgementsLowerTheQualityAndItRisesAgain) {
  ASSERT_NO_FATAL_FAILURE(Start(proto::VP8, proto::VP8, 20, true));
  auto connection = session_->GetConnection();
  ASSERT_TRUE(connection);
  std::atomic<bool> animate{true};
  std::thread animation([&] { screen_.Animate(animate); });
  ASSERT_TRUE(WaitFor([&] { return !Picture().isNull(); }, 10000));
  const int start = connection->Quality;
  // The viewer's acknowledgements wait while frames keep coming, and the host announces the
  // lower quality it chose. How long that takes depends on how fast the host encodes, so the
  // hold lasts until the announcement arrives.
  socket_->Hold(true);
  int lowered = start;
  const bool fell = WaitFor([&] { return (lowered = connection->Quality) < start; }, 60000);
  socket_->Hold(false);
  ASSERT_TRUE(fell) << "quality " << start;
  // A raise needs several calm statistics windows of frames: generous for a slow build.
  EXPECT_TRUE(WaitFor([&] { return connection->Quality > lowered; }, 60000)) << "quality stayed " << lowered;
  animate = false;
  animation.join();
}

// A link cut for longer than the frame watchdog, over a still screen: the window says the
// screen does not answer, and once the link carries again the picture comes back and the
// error goes, although the host has nothing new to send.
TEST_F(Session, StillScreenComesBackAfterACutLongerThanTheWatchdog) {
  screen_.Pattern(100, 100, 400, 300);
  constexpr uint64_t kWatchdogMs = 1000;
  ASSERT_NO_FATAL_FAILURE(Start(proto::PNG, proto::PNG, 10, true, kWatchdogMs));
  ASSERT_TRUE(Shows(0));
  RDCWindow* window = Frontend()->Window();
  ASSERT_EQ(window->ErrorCode(), 0u);

  socket_->Cut(true);
  ASSERT_TRUE(WaitFor([&] { return window->ErrorCode() == 60; }, 30000));
  // Longer than one request's pause: the requests made during the cut wait in the link.
  vn::test::SpinFor(int(2 * kWatchdogMs));
  Frontend()->TakeRects();
  socket_->Cut(false);

  EXPECT_TRUE(WaitFor([&] { return window->ErrorCode() == 0 && window->FrameDelivered(); }, 30000))
      << "error " << window->ErrorCode();
  const auto rects = Frontend()->TakeRects();
  EXPECT_NE(std::find(rects.begin(), rects.end(), RDCRect{0, 0, screen_.Width(), screen_.Height()}), rects.end());
  EXPECT_TRUE(Shows(0));
}

TEST_F(Session, OfferedFilesBecomeADriveThatProgramsRead) {
  auto driver = std::make_shared<vn::test::FakeMountDriver>(platform::nfsmount::GetMountDriver());
  if (!driver->Available()) GTEST_SKIP() << "nothing can mount a drive here (no /dev/fuse, no kernel NFS)";
  platform::nfsmount::SetMountDriver(driver);
  kelmark::rdc::VirtualDriveOptions options;
  options.root = dir_.path() / "drives";
  options.idlePeriod = std::chrono::milliseconds(500);
  SetVirtualFsFactory([options](int32_t serial, int32_t stream, VirtualFsOwner* owner) {
    return kelmark::rdc::CreateVirtualDrive(serial, stream, owner, options);
  });
  // The drive goes with the session: end it while the recording driver is still in place.
  struct Restore {
    std::shared_ptr<RDCClientBackend>& session;
    ~Restore() {
      if (session) session->Close();
      session.reset();
      SetVirtualFsFactory({});
      platform::nfsmount::SetMountDriver(nullptr);
    }
  } restore{session_};

  // The host's files: a large one, hard names, and a folder of thousands.
  const fs::path offer = dir_.path() / "offer";
  fs::create_directories(offer / "many");
  std::map<fs::path, std::string> files;  // relative path -> content
  std::string big(20 * 1024 * 1024 + 3, '\0');
  uint32_t x = 7;
  for (auto& c : big) c = char((x = x * 1103515245u + 12345u) >> 24);
  files["big.bin"] = big;
  for (std::string name : {"with space.txt", "ünicöde 文件.txt",
                           "it's \"quoted\".txt", "100%.txt", "a&b.txt", "-leading.txt"})
    files[name] = "content of " + name + "\n";
  files[std::string(251, 'n') + ".txt"] = "longest name\n";
  for (int i = 0; i < 2000; ++i) files[fs::path("many") / ("item " + std::to_string(i))] = std::to_string(i) + "\n";
  for (const auto& [relative, content] : files) vn::test::WriteFile(offer / relative, content);
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(offer)) top.insert(e.path().filename());

  ASSERT_NO_FATAL_FAILURE(Start(proto::PNG, proto::PNG));
  std::string list;
  for (const auto& name : top) list += (list.empty() ? "" : "\t") + (offer / name).string();
  ASSERT_EQ(host_->Command("clip-files " + list), "ok");

  // The viewer's pasteboard gets the top-level items as files on the mounted drive.
  std::set<std::string> offered;
  fs::path mount;
  ASSERT_TRUE(WaitFor([&] {
    const QMimeData* mime = QApplication::clipboard()->mimeData();
    if (!mime) return false;
    offered.clear();
    for (const QUrl& url : mime->urls()) {
      const fs::path p = url.toLocalFile().toStdString();
      offered.insert(p.filename());
      mount = p.parent_path();
    }
    return offered == top;
  }, 30000)) << offered.size() << " of " << top.size() << " items";
  platform::nfsmount::MountRequest request;
  ASSERT_TRUE(WaitFor([&] { return driver->WaitMounted(mount.string(), &request, 0); }, 30000));
  ASSERT_TRUE(WaitFor([&] {
    struct stat a {}, b {};
    return stat(mount.c_str(), &a) == 0 && stat(mount.parent_path().c_str(), &b) == 0 && a.st_dev != b.st_dev;
  }, 30000)) << mount << " not mounted";

  // Through the server with libnfs: every name listed, every file byte-exact.
  std::string error;
  NfsVolume volume(request, &error);
  ASSERT_TRUE(volume.Connected()) << error;
  EXPECT_EQ(Spun([&] { return volume.List(""); }), top);
  EXPECT_EQ(Spun([&] { return volume.List("many"); }).size(), 2000u);
  const int mismatches = Spun([&] {
    int bad = 0;
    for (const auto& [relative, content] : files) bad += volume.Read(relative) != content;
    return bad;
  });
  EXPECT_EQ(mismatches, 0);

  // Through the mount with plain programs.
  const fs::path out = dir_.path() / "out.txt";
  ASSERT_EQ(RunProgram({"ls", "-A1", "--quoting-style=literal", mount.string()}, out), 0);
  auto listed = Lines(vn::test::ReadFile(out));
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), top);
  ASSERT_EQ(RunProgram({"ls", "-A1", (mount / "many").string()}, out), 0);
  EXPECT_EQ(Lines(vn::test::ReadFile(out)).size(), 2000u);

  const fs::path copy = dir_.path() / "copy";
  ASSERT_EQ(RunProgram({"cp", "-R", "--", mount.string(), copy.string()}, out), 0);
  int copied = 0;
  for (const auto& [relative, content] : files) copied += vn::test::ReadFile(copy / relative) == content;
  EXPECT_EQ(copied, int(files.size()));

  std::vector<std::string> onDrive = {"sha256sum", "--"}, atSource = {"sha256sum", "--"};
  for (const auto& name : top) {
    if (name == "many") continue;
    onDrive.push_back((mount / name).string());
    atSource.push_back((offer / name).string());
  }
  const fs::path sums = dir_.path() / "sums.txt";
  ASSERT_EQ(RunProgram(onDrive, out), 0);
  ASSERT_EQ(RunProgram(atSource, sums), 0);
  auto hashes = [](const std::string& text) {
    std::vector<std::string> h;
    for (const auto& line : Lines(text)) h.push_back(line.substr(0, 64));
    return h;
  };
  const auto driveHashes = hashes(vn::test::ReadFile(out));
  EXPECT_EQ(driveHashes.size(), top.size() - 1);
  EXPECT_EQ(driveHashes, hashes(vn::test::ReadFile(sums)));

  // The drive is unmounted when the session ends.
  session_->Close();
  session_.reset();
  struct stat a {}, b {};
  EXPECT_TRUE(stat(mount.c_str(), &a) != 0 || (stat(mount.parent_path().c_str(), &b) == 0 && a.st_dev == b.st_dev));
}

}  // namespace
