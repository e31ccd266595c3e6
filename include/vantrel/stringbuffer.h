#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "vantrel/export.h"

namespace Vantrel {

/// The byte-buffer interface every transfer goes through.
///  - send:    the transport sends size() bytes starting at pointer() const;
///  - receive: the transport calls prepare(), receives at most size() bytes
///             into pointer(), then calls update() with the number received.
class VANTREL_EXPORT Buffer {
public:
    Buffer() = default;
    /// Where a receive writes its bytes.
    virtual char* pointer() = 0;
    /// Where a send takes its bytes from.
    virtual const char* pointer() const = 0;
    /// How many bytes a send takes, or a receive may write.
    virtual unsigned int size() const = 0;
    /// Called before a receive: make size() bytes at pointer() writable.
    virtual void prepare() = 0;
    /// Called after a receive with the number of bytes it wrote (0 when it
    /// failed or the stream ended).
    virtual void update(unsigned int received) = 0;
    virtual ~Buffer() = default;

protected:
    /// Copying is for subclasses that define what a copy holds.
    Buffer(const Buffer&) = default;
    /// Copying is for subclasses that define what a copy holds.
    Buffer& operator=(const Buffer&) = default;
};

/// A Buffer over a std::string holding zero-terminated text: it sends its text
/// followed by one zero byte, and a receive keeps the bytes up to the first
/// zero byte (or the whole receive area if it holds none).
class VANTREL_EXPORT StringBuffer : public Buffer {
public:
    /// For receiving: a text of size - 1 zero characters and a receive capacity
    /// of size bytes. A size of 0 is taken as 1, the smallest capacity that can
    /// carry a byte.
    explicit StringBuffer(unsigned int size) noexcept;
    /// For sending: a copy of the text, with the default receive capacity.
    explicit StringBuffer(const std::string& text) noexcept;

    /// Copies take the text and capacity, never the source's receive area.
    StringBuffer(const StringBuffer& other);
    /// Takes the text and capacity, never the source's receive area.
    StringBuffer& operator=(const StringBuffer& other);
    /// Moves take everything, the receive area included.
    StringBuffer(StringBuffer&&) noexcept = default;
    /// Moves take everything, the receive area included.
    StringBuffer& operator=(StringBuffer&&) noexcept = default;
    ~StringBuffer() noexcept override = default;

    /// The text: read a received text or change the text before sending.
    operator std::string&() noexcept { return content; }

    /// The receive area; null except between prepare() and update().
    char* pointer() noexcept override { return receiveArea.get(); }
    /// The text's bytes followed by its terminating zero byte.
    const char* pointer() const noexcept override { return content.c_str(); }
    /// Length of the text plus the terminating zero byte.
    unsigned int size() const noexcept override;
    /// Sizes the text to capacity - 1 characters and provides a fresh,
    /// zero-filled receive area of capacity bytes.
    void prepare() noexcept override;
    /// Takes the received text out of the receive area and frees it. The count
    /// is not needed: the zero fill marks where the received bytes end. Without
    /// a preceding prepare() it changes nothing.
    void update(unsigned int received) noexcept override;

    /// The receive capacity of a buffer made from a text (and of operator>>).
    static constexpr unsigned int DEFAULT_CAPACITY = 4096;

private:
    std::string content;
    std::unique_ptr<char[]> receiveArea;
    unsigned int capacity;
};

/// A Buffer for binary data: it sends exactly its bytes (no terminating zero)
/// and a receive keeps exactly the bytes received, zero bytes included. One
/// buffer serves any number of receives; its area is allocated once.
class VANTREL_EXPORT ByteBuffer : public Buffer {
public:
    /// For receiving: empty, with room for capacity bytes per receive.
    explicit ByteBuffer(unsigned int capacity) : capacity(capacity) {}
    /// For sending: a copy of the bytes, which are also the receive capacity.
    explicit ByteBuffer(std::string_view bytes)
        : area(bytes), length(area.size()), capacity(static_cast<unsigned int>(bytes.size())) {}

    /// What the buffer holds: the bytes to send, or those of the last receive
    /// (nothing after update(0)).
    std::string_view bytes() const noexcept { return {area.data(), length}; }
    /// The most bytes one receive takes.
    unsigned int getCapacity() const noexcept { return capacity; }

    /// Where a receive writes: the start of the area.
    char* pointer() noexcept override { return area.data(); }
    /// The bytes held.
    const char* pointer() const noexcept override { return area.data(); }
    /// The bytes held; between prepare() and update() the whole capacity.
    unsigned int size() const noexcept override { return static_cast<unsigned int>(length); }
    /// Makes room for a receive of the whole capacity.
    void prepare() override;
    /// Keeps the first received bytes (at most those prepared for).
    void update(unsigned int received) noexcept override {
        length = received < length ? received : length;
    }

private:
    std::string area;
    std::size_t length = 0;
    unsigned int capacity;
};

}  // namespace Vantrel
