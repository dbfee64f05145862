// Loads each library named on the command line by bare file name through
// QLibrary, the way the programs load the SDK and the fingerprint libraries.
// It lives in a bin/ folder whose ../lib is the staged lib folder, so success
// proves the run path reaches libraries opened at run time from inside Qt.
#include <QLibrary>
#include <cstdio>

int main(int argc, char** argv) {
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    QLibrary lib(QString::fromLocal8Bit(argv[i]));
    if (!lib.load()) {
      std::printf("FAIL %s: %s\n", argv[i], qPrintable(lib.errorString()));
      ++failed;
    } else {
      std::printf("ok %s -> %s\n", argv[i], qPrintable(lib.fileName()));
    }
  }
  return failed ? 1 : 0;
}
