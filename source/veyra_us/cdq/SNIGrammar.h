#pragma once
// The byte grammar of a TLS record that carries a ClientHello, and the server name it asks for.
// Every read is bounded by the input; the match succeeds when the record's start matches, bytes
// after it are ignored.

#include <cstddef>
#include <cstdint>
#include <string>

namespace veyra {

class SNIGrammar {
public:
    // True when the input starts with a ClientHello record that fits in it and reaches its
    // extensions length; serverName then holds the host_name of the server-name extension, or is
    // empty when the hello carries none.
    bool Parse(const uint8_t* data, std::size_t size, std::string& serverName);

private:
    // Rules; each returns false without moving the position past what it consumed on success.
    bool Start();
    bool HandshakeHeader();
    bool ClientHelloWithSNI();
    bool ClientHelloHeader();
    bool HelloExts();
    bool HelloExt();
    bool SNIExt();
    bool DontCareExt();
    bool DontCareVector1();
    bool DontCareVector2();

    bool Byte(uint8_t& value);
    bool U16(uint16_t& value);
    bool Skip(std::size_t count, std::size_t end);
    std::size_t Left(std::size_t end) const { return m_pos <= end ? end - m_pos : 0; }

    const uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_pos = 0;
    uint32_t m_length = 0;
    std::size_t m_recordEnd = 0;
    std::size_t m_extensionsEnd = 0;
    std::size_t m_sniExtEnd = 0;
    std::size_t m_sniListEnd = 0;
    std::string m_serverName;
    bool m_haveServerName = false;
};

}  // namespace veyra
