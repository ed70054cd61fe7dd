// Data channels over one SCTP association: the open protocol (DCEP: OPEN
// and ACK on PPID 50), string, binary and empty messages (PPIDs 51, 53, 56,
// 57), ordered or unordered, partial reliability as the opener asked, a
// close by resetting the stream, the peer's maximum message size, and a
// buffered amount with a low-water callback for back-pressure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "webrtc/sctp_association.h"

namespace vantral::webrtc {

class dataChannelHost;

// How a channel is opened (by us, or as the peer's OPEN says).
struct dataChannelInit {
    bool ordered = true;
    std::int64_t maxRetransmits = -1;  // partial reliability: at most one of these
    std::int64_t maxLifetimeMs = -1;
    std::string protocol;
};

// A DATA_CHANNEL_OPEN message.
struct dcepOpen {
    std::uint8_t channelType = 0;
    std::uint16_t priority = 0;
    std::uint32_t reliability = 0;
    std::string label;
    std::string protocol;
};
// Reads an OPEN message (PPID 50, first byte 0x03); false when malformed.
bool parseDcepOpen(std::string_view data, dcepOpen& out);
std::string writeDcepOpen(const dcepOpen& open);

class dataChannel {
public:
    enum class state { connecting, open, closing, closed };

    const std::string& label() const { return label_; }
    const std::string& protocol() const { return init_.protocol; }
    std::uint16_t stream() const { return stream_; }
    bool ordered() const { return init_.ordered; }
    state readyState() const;

    // Handlers run on the stack's threads; set them before the channel can
    // open (for a channel from the peer: inside the host's channel handler;
    // for one of ours: in createChannel's setup). An open that found no
    // handler is reported to the first onOpen handler set later, at once.
    void onOpen(std::function<void()> fn);
    void onMessage(std::function<void(bool isText, std::string_view data)> fn);
    void onClose(std::function<void()> fn);
    void onBufferedAmountLow(std::function<void()> fn);
    void setBufferedAmountLowThreshold(std::size_t bytes);
    // Bytes accepted by send() that the association has not taken yet.
    std::size_t bufferedAmount() const;

    base::Error send(std::string_view data);      // one binary message
    base::Error sendText(std::string_view text);  // one string message
    // Resets our outgoing stream; onClose runs once the peer has reset its side.
    void close();

private:
    friend class dataChannelHost;
    dataChannel(std::weak_ptr<dataChannelHost> host, std::uint16_t stream, std::string label, dataChannelInit init,
                state s)
        : host_(std::move(host)), stream_(stream), label_(std::move(label)), init_(std::move(init)), state_(s) {}

    std::weak_ptr<dataChannelHost> host_;
    const std::uint16_t stream_;
    const std::string label_;
    const dataChannelInit init_;

    mutable std::mutex mu_;  // handlers, state
    state state_;
    bool acked_ = false;  // ours: until the ACK, messages go ordered
    bool openDue_ = false;  // opened while no open handler was set
    std::function<void()> onOpen_, onClose_, onLow_;
    std::function<void(bool, std::string_view)> onMessage_;
    // Under the host's sendMu_:
    std::deque<std::pair<std::uint32_t, std::string>> queue_;
    std::size_t buffered_ = 0;
    std::size_t lowThreshold_ = 0;
};

class dataChannelHost : public std::enable_shared_from_this<dataChannelHost> {
public:
    struct handlers {
        std::function<void()> connected;  // the association is up
        // A channel the peer opened (already open: set its handlers here).
        std::function<void(std::shared_ptr<dataChannel>)> channel;
        // Once: the association ended (every channel is then closed).
        std::function<void(base::Error)> closed;
    };

    // dtlsClient decides our stream numbers (even as the DTLS client);
    // remoteMaxMessageSize is the peer's a=max-message-size.
    static std::shared_ptr<dataChannelHost> create(std::shared_ptr<sctpAssociation> association, bool dtlsClient,
                                                   std::uint64_t remoteMaxMessageSize);
    ~dataChannelHost();
    dataChannelHost(const dataChannelHost&) = delete;
    dataChannelHost& operator=(const dataChannelHost&) = delete;

    base::Error start(handlers h);
    // Opens a channel of ours (the association must be up). `setup` runs
    // before the OPEN is sent, to set the channel's handlers: the peer's ACK
    // and first messages may arrive before this returns.
    using channelSetup = std::function<void(const std::shared_ptr<dataChannel>&)>;
    base::Result<std::shared_ptr<dataChannel>> createChannel(const std::string& label, dataChannelInit init = {},
                                                             const channelSetup& setup = {});
    // Closes the association and every channel; no handler runs after it returns.
    void close();

private:
    friend class dataChannel;
    dataChannelHost(std::shared_ptr<sctpAssociation> a, bool dtlsClient, std::uint64_t remoteMax)
        : association_(std::move(a)), dtlsClient_(dtlsClient), remoteMaxMessageSize_(remoteMax) {}

    base::Error sendOn(dataChannel& ch, std::uint32_t ppid, std::string_view data);
    void closeChannel(dataChannel& ch);
    void onMessage(std::uint16_t stream, std::uint32_t ppid, std::string_view data);
    void onControl(std::uint16_t stream, std::string_view data);
    void onIncomingReset(const std::vector<std::uint16_t>& streams);
    void onWritable();
    void onClosed(base::Error err);
    void finishChannel(const std::shared_ptr<dataChannel>& ch);
    std::shared_ptr<dataChannel> find(std::uint16_t stream);

    std::shared_ptr<sctpAssociation> association_;
    const bool dtlsClient_;
    const std::uint64_t remoteMaxMessageSize_;
    handlers handlers_;

    std::mutex mu_;  // the channel map
    std::map<std::uint16_t, std::shared_ptr<dataChannel>> channels_;
    bool closed_ = false;
    std::uint16_t nextStream_ = 0xffff;  // round robin: a closed stream is not reused at once
    std::mutex sendMu_;  // the send queues, buffered amounts and every send into the association
};

}  // namespace vantral::webrtc
