/*
 * Runs the data channels of one SCTP association. The host keeps the stream-to-channel map and,
 * once started, gets the association's events: PPID 50 drives the DCEP OPEN/ACK handshake, other
 * PPIDs reach a channel's message handler, and stream resets or the association's end close
 * channels. A channel reaches its host through a weak pointer for sending, closing and buffer
 * queries. Locks nest as sendMu_, then the host's mu_, then a channel's mu_, and user handlers run
 * with no lock held.
 */
#include "webrtc/data_channel.h"

#include <algorithm>
#include <vector>

#include "base/format.h"

namespace vantral::webrtc {
namespace {

constexpr std::uint8_t kDcepAck = 0x02;
constexpr std::uint8_t kDcepOpen = 0x03;
// Streams at or above this are neither picked for our channels nor accepted in a peer's OPEN.
constexpr std::uint16_t kMaxStreams = 1024;
// usrsctp's send buffer holds a whole message: nothing larger is ever sent.
constexpr std::uint64_t kSendLimit = 1 << 20;

std::uint16_t be16(std::string_view d, std::size_t at) {
    // Bytes go through unsigned char so a set high bit is not sign-extended into the result.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) << 8 | static_cast<unsigned char>(d[at + 1]));
}

std::uint32_t be32(std::string_view d, std::size_t at) {
    return std::uint32_t(be16(d, at)) << 16 | be16(d, at + 2);
}

void put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xff);
}

}  // namespace

// The OPEN is 12 fixed bytes (type, channel type, 2-byte priority, 4-byte reliability, 2-byte
// label and protocol lengths, big-endian) then the label and protocol. Example: label "chat" with
// no protocol needs 16 bytes; a shorter buffer fails.
bool parseDcepOpen(std::string_view data, dcepOpen& out) {
    if (data.size() < 12 || static_cast<std::uint8_t>(data[0]) != kDcepOpen) return false;
    out.channelType = static_cast<std::uint8_t>(data[1]);
    // The low 7 bits give the reliability kind (0 reliable, 1 retransmit-limited, 2 time-limited,
    // as onControl reads them); the high bit marks unordered, so 0x81 also passes.
    switch (out.channelType & 0x7f) {
    case 0x00:
    case 0x01:
    case 0x02:
        break;
    default:
        return false;
    }
    out.priority = be16(data, 2);
    out.reliability = be32(data, 4);
    const std::size_t labelLen = be16(data, 8);
    const std::size_t protocolLen = be16(data, 10);
    if (data.size() < 12 + labelLen + protocolLen) return false;
    out.label.assign(data.substr(12, labelLen));
    out.protocol.assign(data.substr(12 + labelLen, protocolLen));
    return true;
}

// Lengths are cut to 16 bits here; createChannel rejects longer labels and protocols before
// calling this.
std::string writeDcepOpen(const dcepOpen& open) {
    std::string s;
    s += static_cast<char>(kDcepOpen);
    s += static_cast<char>(open.channelType);
    put16(s, open.priority);
    put16(s, static_cast<std::uint16_t>(open.reliability >> 16));
    put16(s, static_cast<std::uint16_t>(open.reliability & 0xffff));
    put16(s, static_cast<std::uint16_t>(open.label.size()));
    put16(s, static_cast<std::uint16_t>(open.protocol.size()));
    s += open.label;
    s += open.protocol;
    return s;
}

// --- dataChannel -------------------------------------------------------------

dataChannel::state dataChannel::readyState() const {
    std::lock_guard lock(mu_);
    return state_;
}

// If an earlier open found no handler, the new handler is called once, after the lock is released,
// so it may call back into the channel.
void dataChannel::onOpen(std::function<void()> fn) {
    std::function<void()> due;
    {
        std::lock_guard lock(mu_);
        onOpen_ = std::move(fn);
        if (openDue_ && onOpen_ && state_ == state::open) {
            openDue_ = false;
            due = onOpen_;
        }
    }
    if (due) due();
}
void dataChannel::onMessage(std::function<void(bool, std::string_view)> fn) {
    std::lock_guard lock(mu_);
    onMessage_ = std::move(fn);
}
void dataChannel::onClose(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    onClose_ = std::move(fn);
}
void dataChannel::onBufferedAmountLow(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    onLow_ = std::move(fn);
}

// Stored under the host's sendMu_ because onWritable compares against it there; with the host gone
// the call does nothing.
void dataChannel::setBufferedAmountLowThreshold(std::size_t bytes) {
    if (auto host = host_.lock()) {
        std::lock_guard lock(host->sendMu_);
        lowThreshold_ = bytes;
    }
}

std::size_t dataChannel::bufferedAmount() const {
    if (auto host = host_.lock()) {
        std::lock_guard lock(host->sendMu_);
        return buffered_;
    }
    return 0;
}

base::Error dataChannel::send(std::string_view data) {
    auto host = host_.lock();
    if (!host) return base::Errorf("data channel: closed");
    // An empty message travels on its own PPID, since an SCTP message cannot be empty.
    return host->sendOn(*this, data.empty() ? kPpidBinaryEmpty : kPpidBinary, data);
}

base::Error dataChannel::sendText(std::string_view text) {
    auto host = host_.lock();
    if (!host) return base::Errorf("data channel: closed");
    return host->sendOn(*this, text.empty() ? kPpidStringEmpty : kPpidString, text);
}

void dataChannel::close() {
    if (auto host = host_.lock()) host->closeChannel(*this);
}

// --- dataChannelHost ---------------------------------------------------------

std::shared_ptr<dataChannelHost> dataChannelHost::create(std::shared_ptr<sctpAssociation> association,
                                                         bool dtlsClient, std::uint64_t remoteMaxMessageSize) {
    return std::shared_ptr<dataChannelHost>(
        new dataChannelHost(std::move(association), dtlsClient, remoteMaxMessageSize));
}

dataChannelHost::~dataChannelHost() { close(); }

// Handlers are stored before the association starts because its callbacks may fire at once; the
// lambdas hold a raw this and rely on close(), run by the destructor, stopping the association's
// callbacks first.
base::Error dataChannelHost::start(handlers h) {
    handlers_ = std::move(h);
    return association_->start({
        [this] {
            if (handlers_.connected) handlers_.connected();
        },
        [this](std::uint16_t stream, std::uint32_t ppid, std::string_view data) { onMessage(stream, ppid, data); },
        [this](const std::vector<std::uint16_t>& streams) { onIncomingReset(streams); },
        [this] { onWritable(); },
        [this](base::Error err) { onClosed(err); },
    });
}

std::shared_ptr<dataChannel> dataChannelHost::find(std::uint16_t stream) {
    std::lock_guard lock(mu_);
    auto it = channels_.find(stream);
    return it == channels_.end() ? nullptr : it->second;
}

base::Result<std::shared_ptr<dataChannel>> dataChannelHost::createChannel(const std::string& label,
                                                                          dataChannelInit init,
                                                                          const channelSetup& setup) {
    // Both lengths must fit the 16-bit fields of the OPEN message.
    if (label.size() > 0xffff || init.protocol.size() > 0xffff)
        return base::fail(base::Errorf("data channel: label or protocol too long"));
    if (!association_->isConnected()) return base::fail(base::Errorf("data channel: the association is not up"));
    dcepOpen open;
    // Example: unordered with maxLifetimeMs 500 gives channel type 0x82 and reliability 500; if
    // maxRetransmits is also set, it wins.
    open.channelType = (init.ordered ? 0x00 : 0x80) |
                       (init.maxRetransmits >= 0 ? 0x01 : init.maxLifetimeMs >= 0 ? 0x02 : 0x00);
    const std::int64_t param = init.maxRetransmits >= 0 ? init.maxRetransmits : init.maxLifetimeMs;
    // Zero or negative parameters become 0; larger values are clamped to 32 bits.
    open.reliability = param > 0 ? static_cast<std::uint32_t>(std::min<std::int64_t>(param, UINT32_MAX)) : 0;
    open.label = label;
    open.protocol = init.protocol;
    std::shared_ptr<dataChannel> ch;
    {
        std::lock_guard lock(mu_);
        if (closed_) return base::fail(base::Errorf("data channel: closed"));
        // The DTLS client takes even streams and the server odd ones, so the two sides' picks
        // cannot collide. The initial 0xffff forces a start at the first stream; the walk steps by
        // 2 and wraps, e.g. 1, 3, ..., 1023, 1, and kMaxStreams / 2 tries visit each stream of our
        // parity once.
        const std::uint16_t first = dtlsClient_ ? 0 : 1;
        if (nextStream_ >= kMaxStreams) nextStream_ = first;
        for (std::uint16_t tries = 0; tries < kMaxStreams / 2; ++tries) {
            const std::uint16_t s = nextStream_;
            nextStream_ = static_cast<std::uint16_t>(s + 2 >= kMaxStreams ? first : s + 2);
            if (!channels_.contains(s)) {
                ch.reset(new dataChannel(weak_from_this(), s, label, init, dataChannel::state::connecting));
                channels_[s] = ch;
                break;
            }
        }
    }
    if (!ch) return base::fail(base::Errorf("data channel: no free stream"));
    // setup runs before the OPEN goes out so the handlers are in place when the ACK arrives; a
    // failed send takes the channel back out of the map.
    if (setup) setup(ch);
    if (base::Error e = sendOn(*ch, kPpidControl, writeDcepOpen(open))) {
        std::lock_guard lock(mu_);
        channels_.erase(ch->stream_);
        return base::fail(e);
    }
    return ch;
}

base::Error dataChannelHost::sendOn(dataChannel& ch, std::uint32_t ppid, std::string_view data) {
    // Example: a peer limit of 262144 bytes caps messages there; a peer limit above 1 MiB is still
    // held to 1 MiB.
    const std::uint64_t limit = std::min(remoteMaxMessageSize_, kSendLimit);
    if (data.size() > limit)
        return base::Errorf("data channel: a message of %d bytes is over the limit of %d bytes", data.size(), limit);
    // An empty message goes out as one zero byte on an empty-message PPID; buffered_ adds
    // data.size(), 0 here, matching what onWritable subtracts.
    const std::string_view payload = data.empty() ? std::string_view("\0", 1) : data;
    std::lock_guard send(sendMu_);
    sctpSendOptions opts;
    {
        std::lock_guard lock(ch.mu_);
        if (ch.state_ != dataChannel::state::open && !(ch.state_ == dataChannel::state::connecting))
            return base::Errorf("data channel: %q is not open", ch.label_);
        if (ppid != kPpidControl) {
            // Until the peer's ACK even an unordered channel sends in order, so no message
            // overtakes the OPEN; only one partial-reliability limit is passed, retransmits first.
            // Control messages keep default options.
            opts.unordered = !ch.init_.ordered && ch.acked_;
            opts.maxRetransmits = ch.init_.maxRetransmits;
            opts.maxLifetimeMs = opts.maxRetransmits >= 0 ? -1 : ch.init_.maxLifetimeMs;
        }
    }
    // A direct send is tried only when nothing is queued, so messages keep their order; a result
    // of false means the association is full, and the message waits for onWritable.
    if (ch.queue_.empty()) {
        auto sent = association_->send(ch.stream_, ppid, payload, opts);
        if (!sent) return base::Errorf("data channel: %w", sent.error());
        if (*sent) return {};
    }
    ch.queue_.emplace_back(ppid, std::string(payload));
    ch.buffered_ += data.size();
    return {};
}

void dataChannelHost::onWritable() {
    std::vector<std::shared_ptr<dataChannel>> low;
    {
        std::lock_guard send(sendMu_);
        std::vector<std::shared_ptr<dataChannel>> all;
        {
            std::lock_guard lock(mu_);
            for (auto& [s, ch] : channels_) all.push_back(ch);
        }
        bool full = false;
        for (auto& ch : all) {
            sctpSendOptions opts;
            {
                std::lock_guard lock(ch->mu_);
                opts.unordered = !ch->init_.ordered && ch->acked_;
                opts.maxRetransmits = ch->init_.maxRetransmits;
                opts.maxLifetimeMs = opts.maxRetransmits >= 0 ? -1 : ch->init_.maxLifetimeMs;
            }
            while (!ch->queue_.empty() && !full) {
                auto& [ppid, bytes] = ch->queue_.front();
                auto sent = association_->send(ch->stream_, ppid, bytes,
                                               ppid == kPpidControl ? sctpSendOptions{} : opts);
                if (sent && !*sent) {
                    full = true;
                    break;
                }
                // Sent, or refused for good (the association is going away): off the queue.
                const std::size_t size = (ppid == kPpidStringEmpty || ppid == kPpidBinaryEmpty) ? 0 : bytes.size();
                const std::size_t before = ch->buffered_;
                ch->buffered_ -= std::min(size, ch->buffered_);
                const bool control = ppid == kPpidControl;  // the entry goes with pop_front
                ch->queue_.pop_front();
                // Fires only when this send takes buffered_ from above the threshold to at or
                // below it: threshold 1000, 1500 buffered, a 600-byte message sent, 900 left,
                // fires. Callbacks run after every lock is released.
                if (!control && before > ch->lowThreshold_ && ch->buffered_ <= ch->lowThreshold_)
                    low.push_back(ch);
            }
            if (full) break;
        }
    }
    for (auto& ch : low) {
        std::function<void()> fn;
        {
            std::lock_guard lock(ch->mu_);
            fn = ch->onLow_;
        }
        if (fn) fn();
    }
}

void dataChannelHost::onMessage(std::uint16_t stream, std::uint32_t ppid, std::string_view data) {
    // Strings and binaries each have a normal and an empty PPID; an empty one's filler byte is
    // dropped here.
    if (ppid == kPpidControl) return onControl(stream, data);
    bool text;
    switch (ppid) {
    case kPpidString:
        text = true;
        break;
    case kPpidBinary:
        text = false;
        break;
    case kPpidStringEmpty:
        text = true;
        data = {};
        break;
    case kPpidBinaryEmpty:
        text = false;
        data = {};
        break;
    default:
        return;  // the old partial PPIDs and anything unknown
    }
    auto ch = find(stream);
    if (!ch) return;
    std::function<void(bool, std::string_view)> fn;
    {
        std::lock_guard lock(ch->mu_);
        // A closed channel delivers nothing more; the handler is copied and called outside the
        // lock.
        if (ch->state_ == dataChannel::state::closed) return;
        fn = ch->onMessage_;
    }
    if (fn) fn(text, data);
}

void dataChannelHost::onControl(std::uint16_t stream, std::string_view data) {
    if (data.empty()) return;
    const auto type = static_cast<std::uint8_t>(data[0]);
    if (type == kDcepAck) {
        auto ch = find(stream);
        if (!ch) return;
        std::function<void()> fn;
        {
            std::lock_guard lock(ch->mu_);
            // An ACK counts only for a channel of ours still waiting for it; with no open handler
            // set yet, openDue_ makes onOpen call the next one set.
            if (ch->state_ != dataChannel::state::connecting) return;
            ch->state_ = dataChannel::state::open;
            ch->acked_ = true;
            fn = ch->onOpen_;
            ch->openDue_ = !fn;
        }
        if (fn) fn();
        return;
    }
    dcepOpen open;
    // An OPEN that is malformed or names a stream at or above kMaxStreams is dropped without a
    // reply.
    if (type != kDcepOpen || !parseDcepOpen(data, open) || stream >= kMaxStreams) return;
    dataChannelInit init;
    init.ordered = (open.channelType & 0x80) == 0;
    if ((open.channelType & 0x7f) == 0x01) init.maxRetransmits = open.reliability;
    if ((open.channelType & 0x7f) == 0x02) init.maxLifetimeMs = open.reliability;
    init.protocol = open.protocol;
    std::shared_ptr<dataChannel> ch(
        new dataChannel(weak_from_this(), stream, std::move(open.label), std::move(init), dataChannel::state::open));
    // A peer's channel counts as acknowledged from the start, so it may send unordered at once.
    ch->acked_ = true;
    {
        std::lock_guard lock(mu_);
        if (closed_ || channels_.contains(stream)) return;  // a stream in use: the OPEN is ignored
        channels_[stream] = ch;
    }
    // The ACK is sent after the channel is in the map; if it cannot be sent, the channel is
    // removed and no channel event is raised.
    if (base::Error e = sendOn(*ch, kPpidControl, std::string(1, static_cast<char>(kDcepAck)))) {
        std::lock_guard lock(mu_);
        channels_.erase(stream);
        return;
    }
    if (handlers_.channel) handlers_.channel(ch);
    std::function<void()> fn;
    {
        std::lock_guard lock(ch->mu_);
        // The channel handler may already have closed the channel, and then no open event follows.
        if (ch->state_ != dataChannel::state::open) return;
        fn = ch->onOpen_;
    }
    if (fn) fn();
}

void dataChannelHost::closeChannel(dataChannel& ch) {
    {
        std::lock_guard lock(ch.mu_);
        // Only an open or connecting channel starts closing, so a second close() does nothing;
        // unsent messages are discarded and onClose waits for the peer's reset through
        // onIncomingReset.
        if (ch.state_ != dataChannel::state::open && ch.state_ != dataChannel::state::connecting) return;
        ch.state_ = dataChannel::state::closing;
    }
    {
        std::lock_guard send(sendMu_);
        ch.queue_.clear();
        ch.buffered_ = 0;
    }
    if (association_->resetStream(ch.stream_)) {
        // No association to carry the reset: closed here and now.
        if (auto shared = find(ch.stream_); shared && shared.get() == &ch) finishChannel(shared);
    }
}

void dataChannelHost::onIncomingReset(const std::vector<std::uint16_t>& streams) {
    for (std::uint16_t s : streams) {
        auto ch = find(s);
        if (!ch) continue;
        bool ours;
        {
            std::lock_guard lock(ch->mu_);
            // A channel already closing was closed by us and our reset went out in closeChannel;
            // otherwise the peer started the close.
            ours = ch->state_ == dataChannel::state::closing;
            ch->state_ = dataChannel::state::closing;
        }
        // The peer closed: reset our side of the stream too.
        if (!ours) (void)association_->resetStream(s);
        finishChannel(ch);
    }
}

// Repeat calls stop at the closed-state check. The map entry is removed only if it is still this
// channel object.
void dataChannelHost::finishChannel(const std::shared_ptr<dataChannel>& ch) {
    {
        std::lock_guard lock(mu_);
        auto it = channels_.find(ch->stream_);
        if (it != channels_.end() && it->second == ch) channels_.erase(it);
    }
    {
        std::lock_guard send(sendMu_);
        ch->queue_.clear();
        ch->buffered_ = 0;
    }
    std::function<void()> fn, open, low;
    std::function<void(bool, std::string_view)> message;
    {
        std::lock_guard lock(ch->mu_);
        if (ch->state_ == dataChannel::state::closed) return;
        ch->state_ = dataChannel::state::closed;
        // The last event of the channel: its handlers go (they often hold the channel).
        fn = std::move(ch->onClose_);
        open = std::move(ch->onOpen_);
        low = std::move(ch->onLow_);
        message = std::move(ch->onMessage_);
        ch->onOpen_ = ch->onClose_ = ch->onLow_ = nullptr;
        ch->onMessage_ = nullptr;
    }
    // The moved-out open, low and message handlers are destroyed when this function returns, after
    // the lock is gone; onClose is the last handler the channel calls.
    if (fn) fn();
}

void dataChannelHost::onClosed(base::Error err) {
    std::map<std::uint16_t, std::shared_ptr<dataChannel>> all;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        // The map is taken whole so each channel is finished without holding mu_; the host's
        // closed handler runs after every channel's onClose.
        all.swap(channels_);
    }
    for (auto& [s, ch] : all) finishChannel(ch);
    if (handlers_.closed) handlers_.closed(err);
}

void dataChannelHost::close() {
    std::map<std::uint16_t, std::shared_ptr<dataChannel>> all;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        all.swap(channels_);
    }
    association_->close();  // no handler runs after this
    // The moved-out handlers are destroyed when this function returns, after sendMu_ and every
    // channel lock are released; onClose is not called here.
    std::vector<std::function<void()>> dropped;
    std::vector<std::function<void(bool, std::string_view)>> droppedMessage;
    {
        std::lock_guard send(sendMu_);
        for (auto& [s, ch] : all) {
            ch->queue_.clear();
            ch->buffered_ = 0;
            std::lock_guard lock(ch->mu_);
            ch->state_ = dataChannel::state::closed;
            // Handlers often hold their own channel: let those cycles go.
            dropped.push_back(std::move(ch->onOpen_));
            dropped.push_back(std::move(ch->onClose_));
            dropped.push_back(std::move(ch->onLow_));
            droppedMessage.push_back(std::move(ch->onMessage_));
            ch->onOpen_ = ch->onClose_ = ch->onLow_ = nullptr;
            ch->onMessage_ = nullptr;
        }
    }
}

}  // namespace vantral::webrtc
