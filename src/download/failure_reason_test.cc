#include "download/failure_reason.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

TEST(FailureReason, CommonFailuresInPlainWords) {
  const std::string url = "https://user:secret@downloads.example.com:8443/agent";
  EXPECT_EQ("The server answered HTTP status 404 for " + url,
            failureReason("HTTP status 404", url));
  EXPECT_EQ(
      "No connection could be made to downloads.example.com:8443: it was refused, or the "
      "server cannot be reached.",
      failureReason("Failed to connect to downloads.example.com port 8443 after 0 ms: "
                    "Couldn't connect to server",
                    url));
  EXPECT_EQ(
      "The secure connection to downloads.example.com:8443 failed: SSL certificate "
      "problem: self-signed certificate",
      failureReason("SSL certificate problem: self-signed certificate", url));
  EXPECT_EQ("downloads.example.com:8443 stopped sending: nothing arrived for too long.",
            failureReason("Nothing received for 60 seconds", url));
  std::string full = std::string("Cannot write to /tmp/a.zip: ") + strerror(ENOSPC);
  EXPECT_EQ("The disk is full: " + full, failureReason(full, url));
}

TEST(FailureReason, AnyOtherFailureKeepsItsDescription) {
  EXPECT_EQ("The download from h failed: Malformed URL: Bad scheme",
            failureReason("Malformed URL: Bad scheme", "ftp://h/agent"));
}
