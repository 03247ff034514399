/*
 * Finds a DNS message inside a buffer, reads the question of a request or the question and answers
 * of a response, and reads or changes the TTL of an answer. ParseToDnsRecord supplies the offset
 * that ParseRequest and ParseResponse start from, and the Answer offsets from ParseResponse are
 * what the TTL functions take. All offsets count from the start of the buffer, not of the message,
 * so they hold only while the bytes before them keep their place.
 */
#include "config/routing/DnsMessage.h"

#include "logging/TraceLog.h"
#include "util/packet_us/PacketHeaders.h"

namespace veyra::config::dns {

using util::AutoBuffer;

bool ParseToDnsRecord(const AutoBuffer& buffer, uint32_t& offset, uint32_t startCondition, uint32_t protocol) {
    switch (startCondition) {
        case ePayloadOnly: {
            if (protocol == util::IP::kProtoUDP) {
                if (buffer.Size() > 0xFFFF) return false;
                offset = 0;
            } else if (protocol == util::IP::kProtoTCP) {
                // A DNS message over TCP starts with a two-byte length, which is skipped here.
                offset = 2;
            } else {
                offset = 0;
            }
            return buffer.HasRoom(offset, kDnsHeaderSize);
        }
        case eWholeIpPacket:
        case eUdpHeader: {
            uint32_t udp = 0;
            if (startCondition == eWholeIpPacket) {
                udp = util::IP::GetDataOffset(buffer);
                if (udp == 0) return false;
            }
            // The 27 bytes take in the 8-byte UDP header and the 12-byte DNS header with 7 bytes
            // to spare, so the port and length reads below stay inside the buffer.
            if (!buffer.HasRoom(udp, 27)) return false;
            const uint16_t sourcePort = buffer.Get16bitField(udp, true);
            const uint16_t destinationPort = buffer.Get16bitField(udp + 2, true);
            // Port 53 on either side is enough, since a query has it as destination and an answer
            // as source.
            if (sourcePort != 53 && destinationPort != 53) return false;
            const uint16_t udpLength = buffer.Get16bitField(udp + 4, true);
            if (udpLength < 9) return false;
            offset = udp + 8;
            // The UDP length counts its own 8-byte header, and the buffer must end exactly where
            // the datagram does. With the UDP header at 20 and a length of 40, the offset is 28
            // and the buffer must hold 60 bytes.
            if (protocol == util::IP::kProtoUDP && buffer.Size() != offset + udpLength - 8u) return false;
            return true;
        }
        default:
            VEYRA_TRACE(3, "Unknown start condition.");
            return false;
    }
}

// Fields are filled as far as the parsing gets: once the header fits, transactionId is set even
// when a later check fails, and SnoopDns uses it in its traces.
RequestStatus ParseRequest(const AutoBuffer& buffer, uint32_t offset, Request& request) {
    if (!buffer.HasRoom(offset, kDnsHeaderSize)) return RequestStatus::eSizeError;
    request.transactionId = buffer.Get16bitField(offset, true);
    // The top five bits of this byte are the response flag and the opcode, so a value up to 7
    // means a standard query: 0x01 passes, 0x81 is a response and is refused.
    if (buffer.Get8bitField(offset + 2) > 7) return RequestStatus::eNotStandardQuery;
    if (buffer.Get16bitField(offset + 4, true) != 1) return RequestStatus::eNotOneQuestion;
    uint32_t p = offset + kDnsHeaderSize;
    request.domain.clear();
    for (;;) {
        if (!buffer.HasRoom(p, 1)) return RequestStatus::eSizeError;
        const uint32_t n = buffer.Get8bitField(p);
        if (n == 0) break;
        // A length above 63 is no plain label, which also rules out compression pointers in the
        // question. The n + 6 bytes are the length byte, the label, a closing zero, and two bytes
        // each of type and class.
        if (n > 63 || !buffer.HasRoom(p, n + 6)) return RequestStatus::eSizeError;
        if (!request.domain.empty()) request.domain.push_back('.');
        request.domain.append(reinterpret_cast<const char*>(buffer.Data() + p + 1), n);
        p += n + 1;
    }
    // The position has not moved, so the question names only the root.
    if (p == offset + kDnsHeaderSize) return RequestStatus::eNoName;
    if (!buffer.HasRoom(p, 5)) return RequestStatus::eSizeError;
    request.qtype = buffer.Get16bitField(p + 1, true);
    if (request.qtype != kTypeA && request.qtype != kTypeAAAA && request.qtype != kTypeSvcb &&
        request.qtype != kTypeHttps) {
        return RequestStatus::eWrongType;
    }
    if (buffer.Get16bitField(p + 3, true) != 1) return RequestStatus::eWrongClass;
    // A NUL inside a label ends the text, as the name travels NUL-terminated.
    request.domain.resize(std::char_traits<char>::length(request.domain.c_str()));
    return RequestStatus::eOk;
}

// The response is reset first and filled step by step. The caller also uses transactionId,
// truncated and questionName after a failure; questionName is still empty when the header already
// ended the parsing.
ResponseStatus ParseResponse(const AutoBuffer& buffer, uint32_t offset, uint32_t protocol, Response& response) {
    response = Response{};
    if (!buffer.HasRoom(offset, kDnsHeaderSize)) return ResponseStatus::eSizeError;
    response.transactionId = buffer.Get16bitField(offset, true);
    response.flags = buffer.Get8bitField(offset + 2);
    // Bits 0x04 and 0x01 (authoritative, recursion desired) may have either value; the rest must
    // read 0x80, a response with opcode 0 that is not truncated. 0x85 passes, while 0x83 fails and
    // sets truncated on UDP.
    if ((response.flags & ~0x05u) != 0x80u) {
        if (protocol == util::IP::kProtoUDP && (response.flags & 0x02u)) response.truncated = true;
        return ResponseStatus::eNonStandard;
    }
    response.rcode = buffer.Get8bitField(offset + 3) & 0x0F;
    if (response.rcode != 0) return ResponseStatus::eRcode;
    if (buffer.Get16bitField(offset + 4, true) != 1) return ResponseStatus::eNotOneQuestion;
    const uint16_t answerCount = buffer.Get16bitField(offset + 6, true);
    if (answerCount == 0) return ResponseStatus::eNoAnswers;

    uint32_t p = offset + kDnsHeaderSize;
    for (;;) {
        if (!buffer.HasRoom(p, 5)) return ResponseStatus::eSizeError;
        const uint32_t n = buffer.Get8bitField(p);
        if (n == 0) break;
        if (n > 63 || !buffer.HasRoom(p, n + 5)) return ResponseStatus::eSizeError;
        if (!response.questionName.empty()) response.questionName.push_back('.');
        response.questionName.append(reinterpret_cast<const char*>(buffer.Data() + p + 1), n);
        p += n + 1;
    }
    response.questionName.resize(std::char_traits<char>::length(response.questionName.c_str()));
    const uint16_t qtype = buffer.Get16bitField(p + 1, true);
    if (qtype != kTypeA && qtype != kTypeAAAA && qtype != kTypeSvcb && qtype != kTypeHttps) {
        return ResponseStatus::eWrongQuestionType;
    }
    // Steps over the closing zero byte, the type and the class. The result is the point where
    // DnsSnooper later cuts off the answers.
    p += 5;
    response.questionEnd = p;

    for (uint32_t i = 0; i < answerCount; ++i) {
        // Owner name: labels up to a zero byte, or a compression pointer that ends it.
        for (;;) {
            if (!buffer.HasRoom(p, 1)) return ResponseStatus::eSizeError;
            const uint32_t b = buffer.Get8bitField(p);
            if (b == 0) {
                p += 1;
                break;
            }
            // The pointer takes two bytes and ends the name. It is skipped and not followed, so a
            // pointer cycle cannot trap the loop.
            if ((b & 0xC0u) == 0xC0u) {
                p += 2;
                break;
            }
            p += b + 1;
        }
        // The fixed part of a record is type, class, a four-byte TTL and the data length: the
        // length is at p + 8 and the data at p + 10.
        if (!buffer.HasRoom(p, 10)) return ResponseStatus::eSizeError;
        const uint16_t type = buffer.Get16bitField(p, true);
        const uint16_t rdLength = buffer.Get16bitField(p + 8, true);
        if (!buffer.HasRoom(p + 10, rdLength)) return ResponseStatus::eSizeError;
        if (type == kTypeA || type == kTypeAAAA) {
            // Later code copies exactly 4 or 16 bytes from this record, so the length has to match
            // the type. One bad record fails the response as a whole.
            if (rdLength != (type == kTypeA ? 4 : 16)) {
                response.badLengthType = type == kTypeA ? "A" : "AAAA";
                return ResponseStatus::eAddressLength;
            }
            response.addresses.push_back(Answer{p, type == kTypeA ? 4u : 6u});
        } else if (type == kTypeCname) {
            response.cnames.push_back(Answer{p, 0});
        } else if (type == kTypeSvcb || type == kTypeHttps) {
            response.svcbSeen = true;
        }
        // An A record advances by 10 + 4 = 14 bytes to the owner name of the next record.
        p += 10u + rdLength;
    }
    return ResponseStatus::eOk;
}

// The TTL follows the two-byte type and two-byte class. The offset must come from ParseResponse on
// the same message, which has checked that the record fits.
uint32_t GetAnswerTtl(const AutoBuffer& buffer, const Answer& answer) {
    return buffer.Get32bitField(answer.offset + 4, true);
}

void SetAnswerTtl(AutoBuffer& buffer, const Answer& answer, uint32_t ttl) {
    buffer.Set32bitField(answer.offset + 4, ttl, true);
}

}  // namespace veyra::config::dns
