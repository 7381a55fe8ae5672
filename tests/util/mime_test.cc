/*
 * Checks the table that maps file extensions to MIME types: that threads racing for the first
 * lookup build it only once, that its keys and types are well formed, and that a lookup matches a
 * key exactly or finds nothing. The table is shared by the whole process, and MimeMapLoadCount
 * tells how often it was built. The race test therefore has to come before anything else that
 * touches the table, while the other tests only read it and can run in any order.
 */
#include "util/mime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>
#include <vector>

namespace tarnwell::util {
namespace {

// Runs first in its process under ctest, so the threads below are the first lookups.
TEST(MimeMap, ConcurrentFirstLookupsBuildOnce) {
  EXPECT_FALSE(LookupMimeType("png").has_value());  // no dot: never a key, builds nothing
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  // Sized before the threads start: each one writes only its own element and the vector never
  // moves, so no lock is needed.
  std::vector<std::optional<std::string_view>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is copied because the loop changes it while the thread runs. The rest can be held
    // by reference, since the threads are joined before those variables go away.
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      // Holds each thread until all eight have arrived, so that their lookups fall close together.
      // Without this the first thread could finish building before the next one starts, and no
      // race would be tested.
      while (ready.load() < kThreads) {
      }
      got[i] = LookupMimeType(".png");
    });
  }
  for (auto& t : threads) t.join();
  // An empty optional is unequal to any text, so a failed lookup is caught here as well.
  for (const auto& g : got) EXPECT_EQ(g, "image/png");
  EXPECT_EQ(MimeMapLoadCount(), 1);
  // The same address twice shows that callers share one map and do not get copies; the count after
  // it shows that this access built nothing new.
  EXPECT_EQ(&DefaultMimeMap(), &DefaultMimeMap());
  EXPECT_EQ(MimeMapLoadCount(), 1);
}

TEST(MimeMap, HoldsExactly647LowerCaseDottedKeys) {
  const MimeMap& m = DefaultMimeMap();
  // The exact number catches a lost or doubled row. Whoever adds or removes an extension has to
  // change it here too.
  EXPECT_EQ(m.size(), 647u);
  for (const auto& [ext, type] : m) {
    EXPECT_TRUE(ext.size() > 1 && ext[0] == '.') << ext;
    // The parameter is an unsigned char because isupper is undefined for the negative values a
    // plain char can hold.
    EXPECT_TRUE(std::none_of(ext.begin(), ext.end(), [](unsigned char c) {
      return std::isupper(c);
    })) << ext;
    EXPECT_NE(type.find('/'), std::string::npos) << ext;
    EXPECT_EQ(type.find(';'), std::string::npos) << ext;  // no parameters
  }
}

// The types every common extension must have, as the table fixes them.
TEST(MimeMap, FixedTypesOfCommonExtensions) {
  // The rows follow the table even where another type is in common use: .json gives text/json, and
  // .otf an OpenDocument formula template, not a font. A change to such an entry has to be made
  // here as well.
  struct {
    const char* type;
    std::vector<const char*> exts;
  } rows[] = {
      {"text/html", {".html", ".htm"}},
      {"text/plain", {".txt", ".text", ".conf", ".def", ".list", ".log", ".in"}},
      {"text/css", {".css"}},
      {"text/csv", {".csv"}},
      {"text/javascript", {".js"}},
      {"text/json", {".json"}},
      {"text/xml", {".xml"}},
      {"application/xml", {".xsl"}},
      {"application/xhtml+xml", {".xhtml", ".xht"}},
      {"application/pdf", {".pdf"}},
      {"application/rtf", {".rtf"}},
      {"application/postscript", {".ps", ".eps", ".ai"}},
      {"application/zip", {".zip"}},
      {"application/x-tar", {".tar"}},
      {"application/x-rar-compressed", {".rar"}},
      {"application/x-bzip2", {".bz2", ".boz"}},
      {"application/msword", {".doc", ".dot"}},
      {"application/vnd.ms-excel", {".xls"}},
      {"application/vnd.ms-powerpoint", {".ppt", ".pps", ".pot"}},
      {"application/vnd.oasis.opendocument.text", {".odt"}},
      {"application/vnd.oasis.opendocument.formula-template", {".otf"}},
      {"application/x-shockwave-flash", {".swf"}},
      {"application/x-msdownload", {".exe", ".dll", ".com", ".bat", ".msi"}},
      {"application/octet-stream",
       {".bin", ".dms", ".lha", ".lzh", ".class", ".so", ".iso", ".dmg", ".dist", ".distz", ".pkg",
        ".bpk", ".dump", ".elc"}},
      {"application/ogg", {".ogg"}},
      {"application/x-sh", {".sh"}},
      {"application/x-bittorrent", {".torrent"}},
      {"application/x-x509-ca-cert", {".der", ".crt"}},
      {"audio/mpeg", {".mp3", ".mpga", ".mp2", ".mp2a", ".m2a", ".m3a"}},
      {"audio/wav", {".wav"}},
      {"audio/x-aiff", {".aif", ".aiff", ".aifc"}},
      {"audio/x-ms-wma", {".wma"}},
      {"audio/midi", {".mid", ".midi", ".kar", ".rmi"}},
      {"image/jpeg", {".jpeg", ".jpg", ".jpe"}},
      {"image/png", {".png"}},
      {"image/gif", {".gif"}},
      {"image/bmp", {".bmp"}},
      {"image/webp", {".webp"}},
      {"image/heic", {".heic"}},
      {"image/svg+xml", {".svg", ".svgz"}},
      {"image/tiff", {".tiff", ".tif"}},
      {"image/x-icon", {".ico"}},
      {"image/vnd.adobe.photoshop", {".psd"}},
      {"message/rfc822", {".eml", ".mime", ".mht", ".mhtml"}},
      {"video/mp4", {".mp4", ".mp4v", ".mpg4"}},
      {"video/mpeg", {".mpeg", ".mpg", ".mpe", ".m1v", ".m2v"}},
      {"video/quicktime", {".mov", ".qt"}},
      {"video/x-msvideo", {".avi"}},
      {"video/x-ms-wmv", {".wmv"}},
      {"video/3gpp", {".3gp"}},
      {"text/x-c", {".c", ".cc", ".cxx", ".cpp", ".h", ".hh", ".dic"}},
      {"text/x-java-source", {".java"}},
      {"text/troff", {".t", ".tr", ".roff", ".man", ".me", ".ms"}},
      {"text/calendar", {".ics", ".ifb"}},
      {"text/x-vcard", {".vcf"}},
      {"application/vnd.iphone", {".ipa"}},
      {"application/vnd.android.package-archive", {".apk"}},
  };
  for (const auto& r : rows) {
    for (const char* ext : r.exts) EXPECT_EQ(LookupMimeType(ext), r.type) << ext;
  }
}

TEST(MimeMap, LookupsAreExact) {
  // The lookup neither lowers case, nor adds a dot, nor falls back to the last part of a double
  // extension. A caller holding JPG has to turn it into .jpg first.
  struct {
    const char* ext;
    const char* want;  // nullptr: not a key
  } cases[] = {
      {".ice", "x-conference/x-cooltalk"},  // the one row of its own top-level type
      {".pub", "application/x-mspublisher"},
      {".cdf", "application/x-netcdf"},
      {".h264", "video/h264"},
      {".JPG", nullptr},
      {"jpg", nullptr},
      {".Jpg", nullptr},
      {"", nullptr},
      {".", nullptr},
      {".gz", nullptr},
      {".docx", nullptr},
      {".tar.gz", nullptr},
  };
  for (const auto& c : cases) {
    auto got = LookupMimeType(c.ext);
    // The null case is split off first, because comparing with a null pointer as text would be
    // undefined.
    if (c.want == nullptr) {
      // The message is built only if the expectation fails, so *got is read only when there is a
      // value.
      EXPECT_FALSE(got.has_value()) << c.ext << " gave " << *got;
    } else {
      EXPECT_EQ(got, c.want) << c.ext;
    }
  }
}

}  // namespace
}  // namespace tarnwell::util
