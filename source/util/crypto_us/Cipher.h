#pragma once
// Description of the tunnel's data-channel cipher, held through shared pointers by the tunnel's
// key set.

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

namespace veyra::util {

enum class CipherType : int {
    eAES128CBC = 0,
};

// Prints the decimal value.
std::ostream& operator<<(std::ostream& stream, CipherType type);
std::string ToString(CipherType type);

class Cipher {
public:
    explicit Cipher(std::string name) : m_name(std::move(name)) {}
    virtual ~Cipher() = default;

    virtual const std::string& GetName() const { return m_name; }
    // Data packets are encrypted only while this is true.
    virtual bool IsEnabled() const { return true; }
    virtual uint32_t GetKeyLength() const = 0;
    virtual uint32_t GetIvLength() const = 0;
    virtual std::string GetDigestName() const = 0;
    virtual CipherType GetCipherType() const = 0;

protected:
    std::string m_name;
    std::string m_extra;
};

class AES128Cipher : public Cipher {
public:
    AES128Cipher() : Cipher("AES-128-CBC") {}
    uint32_t GetKeyLength() const override { return 16; }
    uint32_t GetIvLength() const override { return 16; }
    std::string GetDigestName() const override { return "SHA1"; }
    CipherType GetCipherType() const override { return CipherType::eAES128CBC; }
};

}  // namespace veyra::util
