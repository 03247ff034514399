#pragma once
// All hashing, random, cipher and encoding functions of veyra::util::crypto.

#include "util/crypto_us/Aes.h"
#include "util/crypto_us/CryptoStatus.h"
#include "util/crypto_us/Encoding.h"
#include "util/crypto_us/Hashing.h"
#include "util/crypto_us/Random.h"
