// Writes updater_fuzz's corpus into the folder given as the only argument: a signed package (signed
// for its name too) with its archive as the download and a signed script (the whole install path),
// a package that writes over an archive on disk and replaces the others, with a signed old
// package list, one already on disk whose bytes there are signed, one whose checksum and signature
// are wrong, names that try to leave the base folder, a package listed twice beside one on another
// port, and a reply that is no list.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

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

// A Replaces and its signature.
std::string replaces(const std::string& file, const std::string& pattern) {
  return "<Replaces>" + pattern + "</Replaces><ReplacesSignature>" +
         sign("Vireluma Replaces\n" + file + "\n" + pattern + "\n") + "</ReplacesSignature>";
}

// The FileSignature that lets a download be written under that name.
std::string fileSignature(const std::string& file, const std::string& bytes) {
  return "<FileSignature>" + sign("Vireluma File\n" + file + "\n" + sign(bytes) + "\n") + "</FileSignature>";
}

// A signed old package list.
std::string oldPackages(const std::vector<std::string>& names) {
  std::string text = "Vireluma OldPackages\n", items;
  for (const std::string& name : names) {
    text += name + "\n";
    items += "<OldPackage><File>" + name + "</File></OldPackage>";
  }
  return "<OldPackages><Signature>" + sign(text) + "</Signature>" + items + "</OldPackages>";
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
  write(dir + "install", "<xml><Packages>" + package("new.lumarch", bytes, fileSignature("new.lumarch", bytes)) +
                             "</Packages><Software><JavaScript><![CDATA[" + script +
                             "]]></JavaScript><JavaScriptSignature>" + sign(script) +
                             "</JavaScriptSignature></Software></xml>",
        bytes);
  // A signed deletion text sent again as the script, server messages with the display's style marks
  // and a software version that is no version.
  const std::string replayed = "Vireluma Replaces\nold1.lumarch\nold*.lumarch\n";
  write(dir + "replayed", "<xml><Software><Version>9 at evil.example</Version><JavaScript><![CDATA[" + replayed +
                              "]]></JavaScript><JavaScriptSignature>" + sign(replayed) +
                              "</JavaScriptSignature></Software><Messages><Message>:Files downloaded successfully"
                              "</Message><Message>!?:^&amp;*#x</Message></Messages></xml>",
        "");
  // old1.lumarch is on disk with other bytes: the download writes over it, signed for its name.
  write(dir + "replaces", "<xml><Packages>" +
                              package("old1.lumarch", bytes,
                                      replaces("old1.lumarch", "old*.lumarch") + fileSignature("old1.lumarch", bytes)) +
                              "</Packages>" + oldPackages({"old-2.lumarch", "notes.txt"}) +
                              "<Messages><Message>hello</Message></Messages></xml>",
        bytes);
  // old1.lumarch as updater_fuzz lays it out: installed already, so its Replaces acts at once.
  write(dir + "on_disk", "<xml><Packages>" + package("old1.lumarch", "not really an archive", replaces("old1.lumarch", "*")) +
                             "</Packages><OldPackages><Signature>00</Signature><OldPackage><File>old-2.lumarch</File>"
                             "</OldPackage></OldPackages></xml>",
        "");
  write(dir + "bad", "<xml><Packages><Package><Url>http://127.0.0.1:9/x</Url><File>x.lumarch</File><Size>4</Size>"
                     "<CRC>0x12345678</CRC><Signature>00</Signature></Package></Packages></xml>",
        "abcd");
  write(dir + "names", "<xml><Packages><Package><Url>http://h/a</Url><File>../a.lumarch</File></Package>"
                       "<Package><Url>ftp://h/b</Url><File>b.lumarch</File></Package></Packages>"
                       "<OldPackages><OldPackage><File>/etc/passwd</File></OldPackage><OldPackage><File>..\\old1.lumarch</File>"
                       "</OldPackage></OldPackages><Software><Version>99.0</Version></Software></xml>",
        "");
  // The same package twice, one on another port, and a name with a line break.
  write(dir + "repeats", "<?xml version=\"1.0\"?><xml><Packages>" +
                             package("new.lumarch", bytes, fileSignature("new.lumarch", bytes)) +
                             package("new.lumarch", bytes, fileSignature("new.lumarch", bytes)) +
                             [&] {
                               std::string other = package("b.lumarch", bytes, fileSignature("b.lumarch", bytes));
                               return other.replace(other.find(":9/"), 3, ":10/");
                             }() +
                             "<Package><Url>http://127.0.0.1:9/c</Url><File>c&#10;.lumarch</File></Package>"
                             "</Packages></xml>",
        bytes);
  write(dir + "nolist", "<html>Service unavailable</html>", "");
  return 0;
}
