// Writes updater_fuzz's corpus into the folder given as the only argument: a signed package with
// its archive as the download and a signed script (the whole install path), a package that
// replaces the archives on disk, one whose checksum and signature are wrong, names that try to
// leave the base folder, and a reply that is no list.
#include <cstdio>
#include <fstream>
#include <string>

#include "UpdaterFuzzInput.h"
#include "lumpackWriter.h"

namespace {

unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];

std::string sign(const std::string& data) {
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
  return updaterfuzz::hex(signature, sizeof signature);
}

std::string archive() {
  LumpackArchive a;
  LumpackMember m;
  m.name = "scenes/new.xml";
  const std::string text = "<SceneList/>";
  m.data.assign(text.begin(), text.end());
  a.members.push_back(m);
  const LumpackBytes bytes = lumpackBuild(a);
  return std::string(bytes.begin(), bytes.end());
}

std::string package(const std::string& file, const std::string& bytes, const std::string& extra) {
  return "<Package><Url>http://127.0.0.1:9/" + file + "</Url><File>" + file + "</File><Size>" +
         std::to_string(bytes.size()) + "</Size><Signature>" + sign(bytes) + "</Signature>" + extra + "</Package>";
}

void write(const std::string& path, const std::string& list, const std::string& download) {
  std::ofstream(path, std::ios::binary) << list << '\0' << download;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || sodium_init() < 0) {
    std::fprintf(stderr, "usage: updater_seeds <folder>\n");
    return 2;
  }
  updaterfuzz::keyPair(pk, sk);
  const std::string dir = std::string(argv[1]) + "/";
  const std::string bytes = archive();
  const std::string script = "hookRuns = 2;";
  write(dir + "install", "<xml><Packages>" + package("new.lumarch", bytes, "") +
                             "</Packages><Software><JavaScript><![CDATA[" + script +
                             "]]></JavaScript><JavaScriptSignature>" + sign(script) +
                             "</JavaScriptSignature></Software></xml>",
        bytes);
  write(dir + "replaces", "<xml><Packages>" + package("old1.lumarch", bytes, "<Replaces>old*.lumarch</Replaces>") +
                              "</Packages><OldPackages><OldPackage><File>old-2.lumarch</File></OldPackage>"
                              "<OldPackage><File>notes.txt</File></OldPackage></OldPackages>"
                              "<Messages><Message>hello</Message></Messages></xml>",
        bytes);
  write(dir + "bad", "<xml><Packages><Package><Url>http://127.0.0.1:9/x</Url><File>x.lumarch</File><Size>4</Size>"
                     "<CRC>0x12345678</CRC><Signature>00</Signature></Package></Packages></xml>",
        "abcd");
  write(dir + "names", "<xml><Packages><Package><Url>http://h/a</Url><File>../a.lumarch</File></Package>"
                       "<Package><Url>ftp://h/b</Url><File>b.lumarch</File></Package></Packages>"
                       "<OldPackages><OldPackage><File>/etc/passwd</File></OldPackage><OldPackage><File>..\\old1.lumarch</File>"
                       "</OldPackage></OldPackages><Software><Version>99.0</Version></Software></xml>",
        "");
  write(dir + "nolist", "<html>Service unavailable</html>", "");
  return 0;
}
