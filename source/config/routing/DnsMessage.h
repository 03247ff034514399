#pragma once
// Reading DNS messages held in a buffer: where the message starts, the question of a request,
// and the answers of a response. Every read stays within the buffer.

#include <cstdint>
#include <string>
#include <vector>

#include "util/buffer_us/AutoBuffer.h"

namespace veyra::config::dns {

// How a buffer is framed.
enum StartCondition : uint32_t {
    eWholeIpPacket = 0,  // IP header, UDP header, message
    eUdpHeader = 1,      // UDP header, message
    ePayloadOnly = 2,    // the message (TCP: with its 2-byte length prefix)
};

constexpr uint32_t kDnsHeaderSize = 12;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kTypeSvcb = 64;
constexpr uint16_t kTypeHttps = 65;

// Finds the start of the DNS message; false (traced where the framing is unknown) when the buffer
// does not hold one in that framing. Payload-only messages must hold the 12-byte header.
[[nodiscard]] bool ParseToDnsRecord(const util::AutoBuffer& buffer, uint32_t& offset, uint32_t startCondition,
                                    uint32_t protocol);

enum class RequestStatus {
    eOk,
    eNotStandardQuery,
    eNotOneQuestion,
    eSizeError,
    eNoName,
    eWrongType,
    eWrongClass,
};

struct Request {
    uint16_t transactionId = 0;
    uint16_t qtype = 0;
    std::string domain;  // dotted form, without the NUL
};

// The question of a request message at offset.
RequestStatus ParseRequest(const util::AutoBuffer& buffer, uint32_t offset, Request& request);

struct Answer {
    uint32_t offset = 0;  // position of the record's TYPE field
    uint32_t kind = 0;    // 4, 6, or 0 for a CNAME
};

enum class ResponseStatus {
    eOk,
    eNonStandard,  // flags other than a standard answer (truncated set when TC on UDP)
    eRcode,
    eNotOneQuestion,
    eNoAnswers,
    eSizeError,
    eWrongQuestionType,
    eAddressLength,  // an A or AAAA record with the wrong length
};

struct Response {
    uint16_t transactionId = 0;
    uint8_t flags = 0;
    uint8_t rcode = 0;
    bool truncated = false;
    bool svcbSeen = false;
    uint32_t questionEnd = 0;  // offset just past the question
    std::string questionName;
    std::vector<Answer> addresses;
    std::vector<Answer> cnames;
    const char* badLengthType = "";
};

// Reads the header, question and answers of a response message at offset. protocol 17 or 6.
ResponseStatus ParseResponse(const util::AutoBuffer& buffer, uint32_t offset, uint32_t protocol, Response& response);

// TTL of the answer at the TYPE offset (network order in the message).
uint32_t GetAnswerTtl(const util::AutoBuffer& buffer, const Answer& answer);
void SetAnswerTtl(util::AutoBuffer& buffer, const Answer& answer, uint32_t ttl);

}  // namespace veyra::config::dns
