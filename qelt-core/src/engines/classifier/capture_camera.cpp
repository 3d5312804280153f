// The camera through V4L2: format negotiation, memory-mapped buffers and blocking grabs.
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <fmt/format.h>

#include "engines/classifier/capture.hpp"
#include "system/fd.hpp"

namespace qelt_core::engines::classifier {
namespace {

constexpr std::uint32_t kWantWidth = 640;
constexpr std::uint32_t kWantHeight = 480;
constexpr std::uint32_t kWantFps = 30;
// A request only: the driver may grant another number, and map_buffers goes by the number it
// returns.
constexpr unsigned kBufferCount = 4;
constexpr int kGrabTimeoutMs = 5000;

struct Accepted {
    std::uint32_t fourcc;
    PixelFormat format;
};
// In order of preference: MJPEG is asked for, the others are taken when the camera has no
// nearer mode in MJPEG.
constexpr Accepted kAccepted[] = {
    {V4L2_PIX_FMT_MJPEG, PixelFormat::Mjpeg}, {V4L2_PIX_FMT_YUYV, PixelFormat::Yuyv},
    {V4L2_PIX_FMT_NV12, PixelFormat::Nv12},   {V4L2_PIX_FMT_RGB24, PixelFormat::RawRgb},
    {V4L2_PIX_FMT_BGR24, PixelFormat::RawBgr},
};

// Repeats a call that a signal interrupted. Other failures return at once with errno untouched, so
// callers must read errno before anything else can change it.
int xioctl(int fd, unsigned long request, void* arg) {
    int r;
    do {
        r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}

std::string errno_text(int e) { return IoError::from_errno(e).text(); }

struct Mode {
    Accepted accepted;
    std::uint32_t width;
    std::uint32_t height;
    std::uint64_t distance;
};

// Squared distance in pixels, computed in signed 64-bit so that a size below the request gives a
// negative difference instead of wrapping. 800 × 600 gives 160² + 120² = 40000 and 320 × 240 gives
// 320² + 240² = 160000, so 800 × 600 is nearer.
std::uint64_t distance_to_request(std::uint32_t w, std::uint32_t h) {
    const auto dw = std::int64_t(w) - kWantWidth;
    const auto dh = std::int64_t(h) - kWantHeight;
    return std::uint64_t(dw * dw + dh * dh);
}

// The offered mode nearest the request; MJPEG wins a tie.
std::optional<Mode> nearest_mode(int fd) {
    std::optional<Mode> best;
    const auto consider = [&](const Mode& m) {
        // Strictly less, so the first of several equal modes stays; with the order of kAccepted
        // that settles ties between formats.
        if (!best || m.distance < best->distance) best = m;
    };
    for (const Accepted& accepted : kAccepted) {
        v4l2_fmtdesc desc{};
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        bool offered = false;
        // The driver numbers its formats from 0, and the call fails once the index is past the
        // last one, which ends the loop.
        for (desc.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index) {
            if (desc.pixelformat == accepted.fourcc) offered = true;
        }
        if (!offered) continue;
        v4l2_frmsizeenum size{};
        size.pixel_format = accepted.fourcc;
        // When this stays false, the format is entered with distance 0, as if it matched exactly,
        // and so beats any listed size other than 640 × 480.
        bool listed = false;
        for (size.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
            listed = true;
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                consider({accepted, size.discrete.width, size.discrete.height,
                          distance_to_request(size.discrete.width, size.discrete.height)});
            } else {
                // A stepwise or continuous range comes as one entry with limits, so each side is
                // clamped by itself and the loop ends. With a minimum of 1280 × 720 the candidate
                // is 1280 × 720. The step is not applied here; S_FMT adjusts the size.
                const auto clamp = [](std::uint32_t want, std::uint32_t lo, std::uint32_t hi) {
                    return want < lo ? lo : want > hi ? hi : want;
                };
                const std::uint32_t w = clamp(kWantWidth, size.stepwise.min_width, size.stepwise.max_width);
                const std::uint32_t h = clamp(kWantHeight, size.stepwise.min_height, size.stepwise.max_height);
                consider({accepted, w, h, distance_to_request(w, h)});
                break;
            }
        }
        // A driver that lists no sizes lets S_FMT pick the nearest.
        if (!listed) consider({accepted, kWantWidth, kWantHeight, 0});
    }
    return best;
}

// Calls go in order: negotiate picks the format and maps the buffers, start queues them and turns
// the stream on, and only then can frames be grabbed. The destructor copes with a stop at any
// stage, because streaming_ and buffers_ tell how far it got.
class V4l2Camera final : public FrameSource {
public:
    V4l2Camera(std::uint32_t index, system::UniqueFd fd) : index_(index), fd_(std::move(fd)) {}
    ~V4l2Camera() override {
        // The stream stops before the buffers are unmapped, and the descriptor closes after both,
        // when the members are destroyed.
        if (streaming_) {
            v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            xioctl(fd_.get(), VIDIOC_STREAMOFF, &type);
        }
        for (auto& [start, length] : buffers_) ::munmap(start, length);
    }

    Status negotiate() {
        v4l2_capability caps{};
        if (xioctl(fd_.get(), VIDIOC_QUERYCAP, &caps) < 0) return open_error(errno_text(errno));
        // capabilities describes the whole physical device, which may have several nodes;
        // device_caps, where the driver fills it in, describes the node that was opened.
        const std::uint32_t device_caps = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
        if (!(device_caps & V4L2_CAP_VIDEO_CAPTURE) || !(device_caps & V4L2_CAP_STREAMING)) {
            return open_error("not a streaming capture device");
        }
        auto mode = nearest_mode(fd_.get());
        if (!mode) return open_error("no supported pixel format (MJPEG, YUYV, NV12, RGB24, BGR24)");
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fmt.fmt.pix.width = mode->width;
        fmt.fmt.pix.height = mode->height;
        fmt.fmt.pix.pixelformat = mode->accepted.fourcc;
        fmt.fmt.pix.field = V4L2_FIELD_NONE;
        if (xioctl(fd_.get(), VIDIOC_S_FMT, &fmt) < 0) return open_error(errno_text(errno));
        // S_FMT may change the request and writes back what it settled on, so format and size are
        // taken from fmt, not from mode. If 640 × 480 was asked for and 640 × 360 granted, frames
        // must be decoded as 640 × 360.
        const Accepted* granted = nullptr;
        for (const Accepted& a : kAccepted) {
            if (a.fourcc == fmt.fmt.pix.pixelformat) granted = &a;
        }
        if (!granted) return open_error("the camera switched to an unsupported pixel format");
        format_ = granted->format;
        width_ = fmt.fmt.pix.width;
        height_ = fmt.fmt.pix.height;
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe = {1, kWantFps};
        xioctl(fd_.get(), VIDIOC_S_PARM, &parm);  // a camera with a fixed rate keeps its own
        return map_buffers();
    }

    Status start() {
        // Buffers are queued before the stream starts, so the driver has room for the first
        // frames.
        for (unsigned i = 0; i < buffers_.size(); ++i) {
            v4l2_buffer buf = buffer_request(i);
            if (xioctl(fd_.get(), VIDIOC_QBUF, &buf) < 0) return start_error(errno_text(errno));
        }
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_.get(), VIDIOC_STREAMON, &type) < 0) return start_error(errno_text(errno));
        streaming_ = true;
        return {};
    }

    // The frame is still dequeued and its buffer given back; only the decoding is saved.
    Status skip_frame() override {
        return grab([](const std::uint8_t*, std::size_t) -> Status { return {}; });
    }

    Result<RgbFrame> frame_rgb() override {
        // Remains the result if the driver names a buffer outside buffers_, since grab then
        // succeeds without calling the lambda.
        Result<RgbFrame> frame = fail(CoreError::message("camera frame: no frame"));
        auto grabbed = grab([&](const std::uint8_t* data, std::size_t size) -> Status {
            frame = decode_frame(format_, std::span(data, size), width_, height_);
            return {};
        });
        // An error here comes from the grab itself. A decoding error is held in frame instead, so
        // the buffer has gone back to the driver before it is returned.
        if (!grabbed) return fail(std::move(grabbed.error()));
        return frame;
    }

private:
    Status open_error(const std::string& why) const {
        return fail(CoreError::message(fmt::format("open camera {}: {}", index_, why)));
    }
    Status start_error(const std::string& why) const {
        return fail(CoreError::message(fmt::format("start camera {}: {}", index_, why)));
    }
    static Status frame_error(const std::string& why) { return fail(CoreError::message("camera frame: " + why)); }

    v4l2_buffer buffer_request(unsigned index) const {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = index;
        return buf;
    }

    Status map_buffers() {
        v4l2_requestbuffers req{};
        req.count = kBufferCount;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_.get(), VIDIOC_REQBUFS, &req) < 0 || req.count == 0) return open_error(errno_text(errno));
        for (unsigned i = 0; i < req.count; ++i) {
            v4l2_buffer buf = buffer_request(i);
            if (xioctl(fd_.get(), VIDIOC_QUERYBUF, &buf) < 0) return open_error(errno_text(errno));
            // The mapping is shared so that the driver's writes show up here; the offset is the
            // driver's own mark for this buffer.
            void* start = ::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), buf.m.offset);
            if (start == MAP_FAILED) return open_error(errno_text(errno));
            // Appended in index order, so buffers_[i] is the driver's buffer i, which grab relies
            // on.
            buffers_.emplace_back(start, buf.length);
        }
        return {};
    }

    // Waits for one frame, lends its bytes to use, then gives the buffer back. The pointer is
    // valid only during that call, so use must copy or decode what it wants to keep.
    template <typename Use>
    Status grab(Use use) {
        pollfd p{fd_.get(), POLLIN, 0};
        int ready;
        do {
            // The descriptor is non-blocking, so the waiting happens here, where it can time out.
            // A signal starts the full 5 s again.
            ready = ::poll(&p, 1, kGrabTimeoutMs);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) return frame_error(errno_text(errno));
        if (ready == 0) return frame_error("timed out waiting for a frame");
        // The index 0 carries no meaning for this call; DQBUF overwrites it with the buffer that
        // was filled.
        v4l2_buffer buf = buffer_request(0);
        if (xioctl(fd_.get(), VIDIOC_DQBUF, &buf) < 0) return frame_error(errno_text(errno));
        Status used = {};
        if (buf.index < buffers_.size()) {
            // bytesused is often smaller than the mapping for MJPEG; the limit keeps use from
            // reading past the mapping.
            const std::size_t size = std::min<std::size_t>(buf.bytesused, buffers_[buf.index].second);
            used = use(static_cast<const std::uint8_t*>(buffers_[buf.index].first), size);
        }
        // Requeued whatever use returned, or the driver would run out of buffers after a few
        // frames. A failure here takes precedence over the status from use.
        if (xioctl(fd_.get(), VIDIOC_QBUF, &buf) < 0) return frame_error(errno_text(errno));
        return used;
    }

    std::uint32_t index_;
    system::UniqueFd fd_;
    std::vector<std::pair<void*, std::size_t>> buffers_;
    PixelFormat format_ = PixelFormat::Mjpeg;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    bool streaming_ = false;
};

}  // namespace

Result<std::unique_ptr<FrameSource>> camera_open(std::uint32_t index) {
    const std::string device = fmt::format("/dev/video{}", index);
    // Non-blocking, so that taking a frame cannot hang past the poll timeout in grab.
    auto fd = system::open_fd(device, O_RDWR | O_NONBLOCK);
    if (!fd) return fail(CoreError::message(fmt::format("open camera {}: {}", index, fd.error().io_error().text())));
    auto camera = std::make_unique<V4l2Camera>(index, std::move(*fd));
    // On failure here or in start, the unique_ptr destroys the camera, which undoes whatever was
    // set up.
    if (auto negotiated = camera->negotiate(); !negotiated) return fail(std::move(negotiated.error()));
    if (auto started = camera->start(); !started) return fail(std::move(started.error()));
    return std::unique_ptr<FrameSource>(std::move(camera));
}

CaptureDevices system_capture_devices() { return CaptureDevices{&camera_open, &microphone_open}; }

}  // namespace qelt_core::engines::classifier
