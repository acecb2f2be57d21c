#pragma once
// Decrypting a record received in parts, on demand only: the assembled
// envelope is opened with the sender's keys, the INFO_CONTENT inside is
// checked against the transfer, and its content is written as a file to
// Import/native and stored, the record becoming "fully_decrypted".

#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;

// Gives the text of a text record, or the path of the extracted file of a
// file record (Import/native/<stamp>-<sender><extension>). A record already
// decrypted whose file still exists gives its stored plaintext without
// writing anything. Outer keys tried: the sender's node id in mode
// "first", else the sender's external keys, current first, then newest;
// mode "double" opens the inner layer with the sender's internal keys in
// the same order. Throws "Контейнер ещё не получен целиком / Container has
// not fully arrived", "Invalid information envelope", the bilingual
// missing-key refusals, "Invalid inner envelope", "Information identity
// mismatch / Реквизиты контейнера не совпадают", "missing field: <name>",
// "Invalid information content / Неверное содержимое контейнера",
// "Invalid native file", "cannot write <path>", "cannot atomically publish
// backup", folder errors or `SqliteError`. Nothing changes before the file
// is written; a failure after it leaves the file and the record as it was.
std::string decrypt_information_record(VedevezEngine& engine, std::string_view info_id);

}  // namespace vedevez
