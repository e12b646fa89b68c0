// A link that keeps every port access, for tests that state the exact register traffic. It can
// stand alone (status reads answer a set byte) or sit in front of another link and pass all through.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pc/port/port.h"

namespace pc {

struct PortAccess {
    enum class Kind : uint8_t { write, read };
    Kind kind;
    uint16_t address;
    uint8_t value;  // the byte written, or the byte the read returned

    friend bool operator==(const PortAccess&, const PortAccess&) = default;
};

class RecordingLink final : public Link {
public:
    RecordingLink() = default;
    explicit RecordingLink(std::unique_ptr<Link> inner) : inner_(std::move(inner)) {}

    void out(uint16_t address, uint8_t value) override;
    uint8_t in(uint16_t address) override;
    void delay(unsigned ms) override;
    uint64_t now_ns() const override;

    // What a status read answers when there is no link behind this one.
    void set_status(uint8_t status) { status_ = status; }

    const std::vector<PortAccess>& accesses() const { return accesses_; }
    void clear() { accesses_.clear(); }
    Link* inner() const { return inner_.get(); }

private:
    std::unique_ptr<Link> inner_;
    std::vector<PortAccess> accesses_;
    uint8_t status_ = 0xFF;
    uint64_t delayed_ns_ = 0;
};

}  // namespace pc
