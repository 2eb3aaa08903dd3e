// The credential chain: the first source that has credentials gives them.
//
//   1. the environment: AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY), AWS_SECRET_ACCESS_KEY (or
//      AWS_SECRET_KEY), AWS_SESSION_TOKEN;
//   2. the profile's aws_access_key_id, aws_secret_access_key, aws_session_token;
//   3. container credentials: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI (under
//      http://169.254.170.2) or AWS_CONTAINER_CREDENTIALS_FULL_URI (loopback or the container
//      hosts only), with AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or _TOKEN as Authorization;
//   4. the instance's role from the instance metadata service (AWS_EC2_METADATA_SERVICE_ENDPOINT
//      overrides the endpoint, AWS_EC2_METADATA_DISABLED=true skips it).
//
// Sources this client does not support are never run: a profile that asks for role assumption,
// web identity or single sign-on (even beside keys, since it means that principal), a profile
// with credential_process and no keys, or AWS_WEB_IDENTITY_TOKEN_FILE in the environment ends the
// chain with an error that names the source. When no source has credentials, the error tells
// what each source lacked.
#pragma once

#include <string>

#include "aws/http.h"
#include "aws/profile.h"
#include "aws/sigv4.h"

namespace ks::aws {

struct ChainSources {
  Env env;
  Profile profile;
  Transport direct;  // container and instance-metadata requests
  core::Duration metadata_timeout = std::chrono::seconds(2);
};

core::Result<Credentials> RetrieveCredentials(const ChainSources& sources);

// Parses "2006-01-02T15:04:05Z" (fraction and numeric offset allowed).
core::Result<core::Time> ParseRfc3339(std::string_view text);

}  // namespace ks::aws
