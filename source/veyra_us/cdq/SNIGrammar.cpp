/*
 * A recursive descent parser that pulls the server name out of a TLS ClientHello held in one
 * buffer. Each rule reads forward from the shared position m_pos and returns false on a mismatch;
 * only HelloExt goes back to try another rule. Lengths are nested, record around extensions around
 * name list, and each one read is checked against its enclosing end before it is used, which keeps
 * the reads inside the payload. Parse resets all state, so one object can be used again.
 */
#include "veyra_us/cdq/SNIGrammar.h"

namespace veyra {

namespace {
constexpr uint8_t kHandshakeContentType = 0x16;
constexpr uint8_t kClientHelloMsgType = 0x01;
constexpr uint16_t kSniExtType = 0x0000;
constexpr uint16_t kHostNameType = 0x0000;
constexpr std::size_t kRandomLength = 32;
}  // namespace

// True means a well-formed ClientHello, not that a name was found: serverName is empty when no
// usable name extension is present. The data is read in place and must stay valid during the call.
bool SNIGrammar::Parse(const uint8_t* data, std::size_t size, std::string& serverName) {
    m_data = data;
    m_size = data ? size : 0;
    m_pos = 0;
    m_length = 0;
    m_recordEnd = m_extensionsEnd = m_sniExtEnd = m_sniListEnd = 0;
    m_serverName.clear();
    m_haveServerName = false;
    serverName.clear();
    if (!Start()) return false;
    serverName = m_serverName;
    return true;
}

bool SNIGrammar::Byte(uint8_t& value) {
    if (m_pos >= m_size) return false;
    value = m_data[m_pos++];
    return true;
}

bool SNIGrammar::U16(uint16_t& value) {
    // If the position were past the end, the unsigned difference would wrap to a huge number and
    // pass the first test; the second one catches that.
    if (m_size - m_pos < 2 || m_pos > m_size) return false;
    // Network byte order, high byte first: 0x01 0x2C reads as 300.
    value = static_cast<uint16_t>((m_data[m_pos] << 8) | m_data[m_pos + 1]);
    m_pos += 2;
    return true;
}

bool SNIGrammar::Skip(std::size_t count, std::size_t end) {
    if (count > Left(end)) return false;
    m_pos += count;
    return true;
}

bool SNIGrammar::Start() { return HandshakeHeader() && ClientHelloWithSNI(); }

bool SNIGrammar::HandshakeHeader() {
    uint8_t contentType = 0, major = 0, minor = 0, msgType = 0, lengthHigh = 0;
    uint16_t recordLength = 0, helloLength = 0;
    if (!Byte(contentType) || contentType != kHandshakeContentType) return false;
    if (!Byte(major) || !Byte(minor)) return false;
    // "Messages Len": the whole record must lie in this payload.
    if (!U16(recordLength) || recordLength > m_size - m_pos) return false;
    m_length = recordLength;
    m_recordEnd = m_pos + recordLength;
    if (!Byte(msgType) || msgType != kClientHelloMsgType || m_pos > m_recordEnd) return false;
    // "Hello Data Len": 24 bits whose top byte is 0.
    if (!Byte(lengthHigh) || lengthHigh != 0 || !U16(helloLength) || m_pos > m_recordEnd) return false;
    m_length = helloLength;
    // The message must also end within this one record. For a record of 512 bytes, 4 go to type
    // and length, leaving at most 508.
    return helloLength <= Left(m_recordEnd);
}

bool SNIGrammar::ClientHelloWithSNI() { return ClientHelloHeader() && HelloExts(); }

bool SNIGrammar::ClientHelloHeader() {
    // Client version, random, session id.
    return Skip(2, m_recordEnd) && Skip(kRandomLength, m_recordEnd) && DontCareVector1() &&
           DontCareVector2() /* cipher suites */ && DontCareVector1() /* compression methods */;
}

// Skips a field led by a one-byte length; a length of 32 moves the position by 33 in total.
bool SNIGrammar::DontCareVector1() {
    uint8_t length = 0;
    if (Left(m_recordEnd) < 1 || !Byte(length)) return false;
    m_length = length;
    return Skip(length, m_recordEnd);
}

// The same with a two-byte length, used for the cipher suites and for the body of an extension.
bool SNIGrammar::DontCareVector2() {
    uint16_t length = 0;
    if (Left(m_recordEnd) < 2 || !U16(length)) return false;
    m_length = length;
    return Skip(length, m_recordEnd);
}

bool SNIGrammar::HelloExts() {
    uint16_t length = 0;
    // A hello that ends before the extensions length is refused, whereas an extensions length of 0
    // is accepted.
    if (Left(m_recordEnd) < 2 || !U16(length) || length > Left(m_recordEnd)) return false;
    m_length = length;
    m_extensionsEnd = m_pos + length;
    // Each accepted extension consumes at least its 4 bytes of type and length, so the loop ends.
    // An extension that does not fit stops it without failing the parse, and a name found earlier
    // is kept.
    while (m_pos < m_extensionsEnd) {
        if (!HelloExt()) break;
    }
    return true;
}

// SNIExt may have moved the position before it failed, so it is put back before the next try. A
// server name extension with unusable content is thereby skipped like any unknown one.
bool SNIGrammar::HelloExt() {
    const std::size_t begin = m_pos;
    if (SNIExt() && m_pos <= m_extensionsEnd) return true;
    m_pos = begin;
    if (DontCareExt() && m_pos <= m_extensionsEnd) return true;
    m_pos = begin;
    return false;
}

// The lengths nest: for "example.com" the name length is 11, the list length 14 (one type byte and
// two length bytes more) and the extension length 16.
bool SNIGrammar::SNIExt() {
    uint16_t type = 0, extLength = 0, listLength = 0, nameType = 0;
    uint8_t nameLength = 0;
    if (Left(m_extensionsEnd) < 2 || !U16(type) || type != kSniExtType) return false;
    if (Left(m_extensionsEnd) < 2 || !U16(extLength) || extLength > Left(m_extensionsEnd)) return false;
    m_sniExtEnd = m_pos + extLength;
    if (Left(m_sniExtEnd) < 2 || !U16(listLength) || listLength > Left(m_sniExtEnd)) return false;
    m_sniListEnd = m_pos + listLength;
    // Name type host_name and the high byte of a name length below 256.
    if (Left(m_sniListEnd) < 2 || !U16(nameType) || nameType != kHostNameType) return false;
    if (Left(m_sniListEnd) < 1 || !Byte(nameLength) || nameLength > Left(m_sniListEnd)) return false;
    // Names must be plain ASCII; one byte above 0x7F rejects the extension.
    for (std::size_t i = 0; i < nameLength; ++i) {
        if (m_data[m_pos + i] > 0x7F) return false;
    }
    const std::string name(reinterpret_cast<const char*>(m_data + m_pos), nameLength);
    m_pos += nameLength;
    // The rest of the extension (further list entries) is not examined.
    m_pos = m_sniExtEnd;
    // The first name wins; a later server name extension is parsed but does not replace it.
    if (!m_haveServerName) {
        m_serverName = name;
        m_haveServerName = true;
    }
    return true;
}

// Accepts any type. Its limit is the record end, not the extensions end, so HelloExt checks the
// position again afterwards.
bool SNIGrammar::DontCareExt() {
    uint16_t type = 0;
    if (Left(m_recordEnd) < 2 || !U16(type)) return false;
    return DontCareVector2();
}

}  // namespace veyra
