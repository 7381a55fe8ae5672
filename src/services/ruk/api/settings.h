// Deployment settings of the object storage request layer: the service's domain word (service
// hosts are <region>.<word>.com, virtual hosts <bucket>.<region>.<word>.com) and the CDN suffix
// whose hosts are addressed in custom-domain style. Override with compiler definitions
// (-DTARNWELL_RUK_DOMAIN_WORD='"..."'). Constants only; safe from any thread.
#pragma once

#ifndef TARNWELL_RUK_DOMAIN_WORD
#define TARNWELL_RUK_DOMAIN_WORD "tarnwellcloud"
#endif

#ifndef TARNWELL_RUK_CDN_SUFFIX
#define TARNWELL_RUK_CDN_SUFFIX ".tarnwellcdn.com"
#endif

namespace tarnwell::ruk::api {

inline constexpr const char* kDomainWord = TARNWELL_RUK_DOMAIN_WORD;
inline constexpr const char* kTopLevelLabel = "com";
inline constexpr const char* kCdnSuffix = TARNWELL_RUK_CDN_SUFFIX;

}  // namespace tarnwell::ruk::api
