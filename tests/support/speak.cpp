/*
 * Makes test audio by passing files between command-line tools: text goes into a file, espeak-ng
 * turns it into a WAV, sox turns that into raw mono floats, and the samples are read back into a
 * vector. The two-voice mix writes its speech out again for sox to shift and add. Each call keeps
 * its files in its own temporary directory, so the result is read before that goes out of scope.
 */
#include "support/speak.h"

#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace orvel::test {

void run(const std::string & command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

std::vector<float> speak(const std::string & text, unsigned rate, const std::string & voice) {
    const TempDir dir;
    // The unnamed stream closes at the end of this statement, so the text is in the file before
    // espeak-ng opens it.
    std::ofstream(dir / "text.txt") << text;
    const std::string wav = (dir / "speech.wav").string(), raw = (dir / "speech.raw").string();
    // The text goes through a file, so nothing in it reaches the shell.
    run("espeak-ng -v '" + voice + "' -f '" + (dir / "text.txt").string() + "' -w '" + wav + "'");
    run("sox '" + wav + "' -t raw -e floating-point -b 32 -c 1 -r " + std::to_string(rate) + " '" + raw + "'");
    return read_raw<float>(raw);
}

std::vector<float> dialogue(unsigned seconds) {
    const TempDir dir;
    const std::vector<float> first = speak("Добрый день. Сегодня мы обсудим план работ на неделю.", 16000, "ru");
    const std::vector<float> second = speak("Хорошо, я подготовила отчёт и список задач.", 16000, "ru+f3");
    write_raw(dir / "first.raw", first);
    write_raw(dir / "second.raw", second);
    const std::string raw = "-t raw -e floating-point -b 32 -c 1 -r 16000 ";
    const std::string a = (dir / "a.raw").string(), b = (dir / "b.raw").string(), mix = (dir / "mix.raw").string();
    const std::string length = std::to_string(seconds);
    run("sox " + raw + "'" + (dir / "first.raw").string() + "' " + raw + "'" + a + "' pad 0.5 0");
    // The second voice starts after the first one's unpadded length, but the first was shifted by
    // 0.5 s, so they overlap by half a second: with 48000 samples the first ends at 3.5 s and the
    // second begins at 3.0 s.
    run("sox " + raw + "'" + (dir / "second.raw").string() + "' " + raw + "'" + b + "' pad " +
        std::to_string(static_cast<double>(first.size()) / 16000.0) + " 0");
    // Padding by the full length before trimming makes even a short mix last exactly `seconds`.
    run("sox -m " + raw + "'" + a + "' " + raw + "'" + b + "' " + raw + "'" + mix + "' pad 0 " + length + " trim 0 " +
        length);
    return read_raw<float>(mix);
}

void write_raw(const std::filesystem::path & path, std::span<const float> samples) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(samples.data()), static_cast<std::streamsize>(samples.size_bytes()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

template <class T>
std::vector<T> read_raw(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    // The division drops a trailing partial sample: 10 bytes give two floats.
    std::vector<T> v(std::filesystem::file_size(path) / sizeof(T));
    in.read(reinterpret_cast<char *>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
    return v;
}

// The template's body is not in the header, so an element type links only if it is instantiated
// here.
template std::vector<float> read_raw<float>(const std::filesystem::path &);
template std::vector<double> read_raw<double>(const std::filesystem::path &);

}  // namespace orvel::test
