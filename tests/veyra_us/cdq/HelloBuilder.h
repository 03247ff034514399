#pragma once
// Builds ClientHello records field by field, so that a test can bend one length at a time.

#include <cstdint>
#include <string>
#include <vector>

namespace veyra::test {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& out, std::size_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

inline Bytes Extension(uint16_t type, const Bytes& body) {
    Bytes out;
    Put16(out, type);
    Put16(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes SniExtension(const std::string& name) {
    Bytes list;
    list.push_back(0);  // host_name
    Put16(list, name.size());
    list.insert(list.end(), name.begin(), name.end());
    Bytes body;
    Put16(body, list.size());
    body.insert(body.end(), list.begin(), list.end());
    return Extension(0, body);
}

// A TLS 1.2 ClientHello record; extensions == nullptr leaves out the extensions length field.
inline Bytes ClientHelloRecord(const Bytes* extensions) {
    Bytes hello = {0x03, 0x03};
    hello.insert(hello.end(), 32, 0xAB);  // random
    hello.push_back(0);                   // session id
    Put16(hello, 4);
    hello.insert(hello.end(), {0x13, 0x01, 0xC0, 0x2F});
    hello.push_back(1);
    hello.push_back(0);
    if (extensions) {
        Put16(hello, extensions->size());
        hello.insert(hello.end(), extensions->begin(), extensions->end());
    }
    Bytes record = {0x16, 0x03, 0x01};
    Put16(record, hello.size() + 4);
    record.push_back(0x01);
    record.push_back(0);
    Put16(record, hello.size());
    record.insert(record.end(), hello.begin(), hello.end());
    return record;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace veyra::test
