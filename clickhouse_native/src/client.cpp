#include "clickhouse_native/client.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "clickhouse_native/src/socket.h"
#include "clickhouse_native/src/types.h"
#include "clickhouse_native/src/wire.h"

namespace clickhouse {

namespace {

constexpr const char* kClientName = "zelmar native client";
constexpr uint64_t kClientMajor = 1;
constexpr uint64_t kClientMinor = 0;
constexpr uint64_t kClientPatch = 0;

// The revision we announce. Below 54405 the server turns LowCardinality columns into their
// plain types in both directions, so this client needs no LowCardinality codec; nothing
// gated above it (Log packets, TableColumns) is needed either.
constexpr uint64_t kClientRevision = 54404;

// Revisions from which a field is on the wire; each is compared with the negotiated one.
constexpr uint64_t kRevBlockTableName = 50264;
constexpr uint64_t kRevProgressTotalRows = 51554;
constexpr uint64_t kRevBlockInfo = 51903;
constexpr uint64_t kRevClientInfo = 54032;
constexpr uint64_t kRevServerTimezone = 54058;
constexpr uint64_t kRevQuotaKey = 54060;
constexpr uint64_t kRevDisplayName = 54372;
constexpr uint64_t kRevVersionPatch = 54401;

namespace ClientPacket {
constexpr uint64_t Hello = 0;
constexpr uint64_t Query = 1;
constexpr uint64_t Data = 2;
constexpr uint64_t Ping = 4;
}  // namespace ClientPacket

namespace ServerPacket {
constexpr uint64_t Hello = 0;
constexpr uint64_t Data = 1;
constexpr uint64_t Exception = 2;
constexpr uint64_t Progress = 3;
constexpr uint64_t Pong = 4;
constexpr uint64_t EndOfStream = 5;
constexpr uint64_t ProfileInfo = 6;
constexpr uint64_t Totals = 7;
constexpr uint64_t Extremes = 8;
constexpr uint64_t Log = 10;
constexpr uint64_t TableColumns = 11;
}  // namespace ServerPacket

constexpr uint64_t kStageComplete = 2;
constexpr uint8_t kQueryKindInitial = 1;
constexpr uint8_t kInterfaceTcp = 1;

// Bounds on counts from the peer, well above anything a real reply holds.
constexpr uint64_t kMaxColumns = 1 << 20;
constexpr uint64_t kMaxRows = uint64_t(1) << 32;
constexpr int kMaxNestedExceptions = 64;

std::string quoteIdentifier(const std::string& name) {
    std::string out = "`";
    for (char c : name) {
        if (c == '`' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('`');
    return out;
}

std::string localHostName() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) {
        return {};
    }
    return buf;
}

std::string osUser() {
    const char* u = std::getenv("USER");
    return u ? u : "";
}

// A block column converted to what the table's header wants, where no value changes.
ColumnRef convertForHeader(const std::string& name, const ColumnRef& col, const std::string& headerType,
                           const TypeAst& header, bool top = true) {
    auto mismatch = [&]() -> ColumnRef {
        throw ValidationError("column '" + name + "': the block holds " + col->GetType() + " but the table wants " +
                              headerType);
    };
    if (SameWireType(ParseType(col->GetType()), header)) {
        return col;
    }
    if (top && !header.literal && header.name == "Nullable" && header.args.size() == 1 && !col->As<ColumnNullable>()) {
        ColumnRef inner = convertForHeader(name, col, headerType, header.args[0], false);
        auto nulls = std::make_shared<ColumnUInt8>(std::vector<uint8_t>(col->Size(), 0));
        return std::make_shared<ColumnNullable>(inner, nulls);
    }
    if (!header.literal && header.name == "DateTime" && header.args.size() <= 1) {
        if (col->As<ColumnUInt32>()) {
            return col;  // the same four bytes per row
        }
        if (auto u64 = col->As<ColumnUInt64>()) {
            auto dt = std::make_shared<ColumnDateTime>();
            dt->Reserve(u64->Size());
            for (uint64_t v : u64->GetData()) {
                if (v > std::numeric_limits<uint32_t>::max()) {
                    throw ValidationError("column '" + name + "': value " + std::to_string(v) +
                                          " does not fit into " + headerType);
                }
                dt->AppendRaw(static_cast<uint32_t>(v));
            }
            return dt;
        }
    }
    return mismatch();
}

}  // namespace

std::string FirstKeyword(const std::string& text) {
    size_t i = 0;
    for (;;) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
        }
        if (text.compare(i, 2, "--") == 0) {
            i = text.find('\n', i);
            if (i == std::string::npos) {
                return {};
            }
        } else if (text.compare(i, 2, "/*") == 0) {
            i = text.find("*/", i + 2);
            if (i == std::string::npos) {
                return {};
            }
            i += 2;
        } else {
            break;
        }
    }
    std::string word;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) {
        word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(text[i++]))));
    }
    return word;
}

struct Client::Impl {
    explicit Impl(const ClientOptions& o) : options(o), in(socket), out(socket) {}

    ClientOptions options;
    Socket socket;
    SocketInput in;
    SocketOutput out;
    ServerInfo server;
    uint64_t revision = 0;  // negotiated: min(ours, the server's)
    bool broken = false;
    std::string brokenReason;
    // An INSERT whose blocks the caller sends one by one: the server waits for blocks, so
    // nothing else may go over the connection until it ends.
    bool inserting = false;
    std::string insertTarget;  // the statement, for messages
    // The header: name and type of each column, in the order the server wants them.
    std::vector<std::pair<std::string, std::string>> insertColumns;

    void connect() {
        if (options.compression_method != CompressionMethod::None) {
            // Compressed queries would frame the block bytes of Data packets: see blockInput()
            // and blockOutput(). Until then only plain blocks are spoken.
            throw UnimplementedError("compressed blocks are not implemented");
        }
        unsigned attempts = std::max(1u, options.send_retries);
        for (unsigned i = 1;; ++i) {
            try {
                socket.Connect(options);
                in.Reset();
                handshake();
                broken = false;
                return;
            } catch (const std::system_error&) {
                socket.Close();
                if (i >= attempts) {
                    throw;
                }
            } catch (...) {
                socket.Close();
                throw;
            }
            std::this_thread::sleep_for(options.retry_timeout);
        }
    }

    void handshake() {
        out.WriteVarUInt(ClientPacket::Hello);
        out.WriteString(kClientName);
        out.WriteVarUInt(kClientMajor);
        out.WriteVarUInt(kClientMinor);
        out.WriteVarUInt(kClientRevision);
        out.WriteString(options.default_database);
        out.WriteString(options.user);
        out.WriteString(options.password);
        out.Flush();

        uint64_t code = in.ReadVarUInt();
        if (code == ServerPacket::Exception) {
            throw ServerException(readException());
        }
        if (code != ServerPacket::Hello) {
            throw ProtocolError("expected the server's Hello, got packet " + std::to_string(code));
        }
        server.name = in.ReadString();
        server.version_major = in.ReadVarUInt();
        server.version_minor = in.ReadVarUInt();
        server.revision = in.ReadVarUInt();
        revision = std::min(server.revision, kClientRevision);
        if (revision >= kRevServerTimezone) {
            server.timezone = in.ReadString();
        }
        if (revision >= kRevDisplayName) {
            server.display_name = in.ReadString();
        }
        server.version_patch = revision >= kRevVersionPatch ? in.ReadVarUInt() : server.revision;
    }

    void ensureUsable() {
        if (inserting) {
            throw ValidationError("an INSERT is open (" + insertTarget +
                                  "): send its blocks and end it before the next request");
        }
        if (options.ping_before_query) {
            try {
                if (broken) {
                    throw ProtocolError(brokenReason);
                }
                ping();
                return;
            } catch (const std::exception&) {
                markBroken("ping before the query failed");
                connect();
                return;
            }
        }
        if (broken) {
            throw ProtocolError("the connection is unusable after an earlier error (" + brokenReason +
                                "); a new client is needed");
        }
    }

    void markBroken(const std::string& reason) {
        inserting = false;
        broken = true;
        brokenReason = reason;
        socket.Close();
        in.Reset();
    }

    // Every exchange runs here: a failure part-way leaves bytes of the reply unread, so the
    // connection must never be used again.
    template <typename F>
    void exchange(F&& f) {
        ensureUsable();
        guarded(f);
    }

    template <typename F>
    void guarded(F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            markBroken(e.what());
            throw;
        } catch (...) {
            markBroken("unknown error");
            throw;
        }
    }

    std::unique_ptr<Exception> readException() {
        auto head = std::make_unique<Exception>();
        Exception* e = head.get();
        for (int depth = 0;; ++depth) {
            e->code = in.ReadFixed<int32_t>();
            e->name = in.ReadString();
            e->display_text = in.ReadString();
            e->stack_trace = in.ReadString();
            if (!in.ReadBool()) {
                break;
            }
            if (depth >= kMaxNestedExceptions) {
                throw ProtocolError("too many nested server exceptions");
            }
            e->nested = std::make_unique<Exception>();
            e = e->nested.get();
        }
        return head;
    }

    void sendQuery(const Query& q) {
        out.WriteVarUInt(ClientPacket::Query);
        out.WriteString(q.GetQueryID());
        if (revision >= kRevClientInfo) {
            out.WriteByte(kQueryKindInitial);
            out.WriteString("");  // initial user
            out.WriteString("");  // initial query id
            out.WriteString("0.0.0.0:0");
            out.WriteByte(kInterfaceTcp);
            out.WriteString(osUser());
            out.WriteString(localHostName());
            out.WriteString(kClientName);
            out.WriteVarUInt(kClientMajor);
            out.WriteVarUInt(kClientMinor);
            out.WriteVarUInt(kClientRevision);
            if (revision >= kRevQuotaKey) {
                out.WriteString("");
            }
            if (revision >= kRevVersionPatch) {
                out.WriteVarUInt(kClientPatch);
            }
        }
        out.WriteString("");  // end of settings
        out.WriteVarUInt(kStageComplete);
        out.WriteVarUInt(0);  // compression off
        out.WriteString(q.GetText());
        // Every query is followed by the (empty) list of external tables.
        sendEmptyBlock();
        out.Flush();
    }

    // Where the bytes of a block (after packet code and table name) are read from and
    // written to. Compression, when it comes, puts a frame decoder and encoder here; packet
    // codes and table names always travel plain.
    wire::InputStream& blockInput() { return in; }
    wire::OutputStream& blockOutput() { return out; }

    void writeBlockInfo(wire::OutputStream& dst) {
        if (revision >= kRevBlockInfo) {
            dst.WriteVarUInt(1);
            dst.WriteByte(0);  // is_overflows
            dst.WriteVarUInt(2);
            dst.WriteFixed<int32_t>(-1);  // bucket_num
            dst.WriteVarUInt(0);
        }
    }

    void writeDataPacketHead() {
        out.WriteVarUInt(ClientPacket::Data);
        if (revision >= kRevBlockTableName) {
            out.WriteString("");  // table name, only set for external tables
        }
    }

    void sendEmptyBlock() {
        writeDataPacketHead();
        wire::OutputStream& dst = blockOutput();
        writeBlockInfo(dst);
        dst.WriteVarUInt(0);
        dst.WriteVarUInt(0);
    }

    // A Data, Totals or Extremes packet after its code; Log blocks are never compressed.
    Block readBlock(bool plain = false, std::vector<ColumnRef>* reuse = nullptr) {
        if (revision >= kRevBlockTableName) {
            in.ReadString();  // table name, only set for external tables
        }
        return readBlockBody(plain ? in : blockInput(), reuse);
    }

    // A column of the previous block to load this block's column into: only one of
    // the same type that nobody but `reuse` holds any longer, and none that hands out
    // parts of itself (Nullable, Array), as a caller may still hold such a part.
    static ColumnRef reusable(std::vector<ColumnRef>* reuse, size_t i, const std::string& type) {
        if (!reuse || i >= reuse->size()) {
            return nullptr;
        }
        ColumnRef& old = (*reuse)[i];
        if (!old || old.use_count() != 1 || old->GetType() != type || dynamic_cast<ColumnNullable*>(old.get()) ||
            dynamic_cast<ColumnArray*>(old.get())) {
            return nullptr;
        }
        ColumnRef col = std::move(old);
        col->Clear();
        return col;
    }

    // With `reuse`, the columns of the block before are loaded anew where the caller
    // kept none of them, so that a long select keeps touching the same pages rather
    // than freeing and faulting in a block's worth of heap per block.
    Block readBlockBody(wire::InputStream& src, std::vector<ColumnRef>* reuse = nullptr) {
        if (revision >= kRevBlockInfo) {
            for (;;) {
                uint64_t field = src.ReadVarUInt();
                if (field == 0) {
                    break;
                } else if (field == 1) {
                    src.ReadByte();
                } else if (field == 2) {
                    src.ReadFixed<int32_t>();
                } else {
                    throw ProtocolError("unknown block info field " + std::to_string(field));
                }
            }
        }
        uint64_t columns = src.ReadVarUInt();
        uint64_t rows = src.ReadVarUInt();
        if (columns > kMaxColumns || rows > kMaxRows) {
            throw ProtocolError("implausible block of " + std::to_string(columns) + " columns and " +
                                std::to_string(rows) + " rows");
        }
        Block block(std::min<uint64_t>(columns, 256), columns ? 0 : rows);
        for (uint64_t i = 0; i < columns; ++i) {
            std::string name = src.ReadString();
            std::string type = src.ReadString();
            ColumnRef col = reusable(reuse, i, type);
            if (!col) {
                col = CreateColumnByType(type);
            }
            if (rows) {
                col->LoadBody(src, static_cast<size_t>(rows));
            }
            block.AppendColumn(name, col);
            if (reuse) {
                if (reuse->size() <= i) {
                    reuse->resize(i + 1);
                }
                (*reuse)[i] = col;
            }
        }
        return block;
    }

    void skipProgress() {
        in.ReadVarUInt();  // rows
        in.ReadVarUInt();  // bytes
        if (revision >= kRevProgressTotalRows) {
            in.ReadVarUInt();
        }
    }

    void skipProfileInfo() {
        in.ReadVarUInt();  // rows
        in.ReadVarUInt();  // blocks
        in.ReadVarUInt();  // bytes
        in.ReadBool();     // applied limit
        in.ReadVarUInt();  // rows before limit
        in.ReadBool();     // calculated rows before limit
    }

    // Handles a packet that may arrive in any reply; false for Data, Exception and
    // EndOfStream, which the caller handles.
    bool skipSidePacket(uint64_t code) {
        switch (code) {
            case ServerPacket::Progress:
                skipProgress();
                return true;
            case ServerPacket::ProfileInfo:
                skipProfileInfo();
                return true;
            case ServerPacket::Totals:
            case ServerPacket::Extremes:
                readBlock();
                return true;
            case ServerPacket::Log:
                readBlock(true);
                return true;
            case ServerPacket::TableColumns:
                in.ReadString();
                in.ReadString();
                return true;
            case ServerPacket::Data:
            case ServerPacket::Exception:
            case ServerPacket::EndOfStream:
                return false;
            default:
                throw ProtocolError("unexpected packet " + std::to_string(code) + " from the server");
        }
    }

    // Reads the reply up to EndOfStream, handing each Data block to onData.
    template <typename F>
    void readReply(F&& onData) {
        std::vector<ColumnRef> reuse;
        for (;;) {
            uint64_t code = in.ReadVarUInt();
            if (skipSidePacket(code)) {
                continue;
            }
            if (code == ServerPacket::EndOfStream) {
                return;
            }
            if (code == ServerPacket::Exception) {
                throw ServerException(readException());
            }
            onData(readBlock(false, &reuse));
        }
    }

    void ping() {
        out.WriteVarUInt(ClientPacket::Ping);
        out.Flush();
        for (;;) {
            uint64_t code = in.ReadVarUInt();
            if (code == ServerPacket::Pong) {
                return;
            }
            if (code != ServerPacket::Progress) {
                throw ProtocolError("expected Pong, got packet " + std::to_string(code));
            }
            skipProgress();
        }
    }

    struct InsertColumn {
        const std::string& name;
        const std::string& type;
        ColumnRef column;
    };

    void sendDataBlock(size_t rows, const std::vector<InsertColumn>& columns) {
        writeDataPacketHead();
        wire::OutputStream& dst = blockOutput();
        writeBlockInfo(dst);
        dst.WriteVarUInt(columns.size());
        dst.WriteVarUInt(rows);
        for (const InsertColumn& c : columns) {
            dst.WriteString(c.name);
            dst.WriteString(c.type);
            if (rows) {
                c.column->SaveBody(dst);
            }
        }
    }

    // Refuses a block that is wrong in itself, before anything is sent for it. A block
    // without columns would read as the end of the data on the wire.
    static void checkInsertBlock(const std::string& target, const Block& block) {
        if (block.GetColumnCount() == 0) {
            throw ValidationError("cannot insert a block without columns into " + target);
        }
        std::unordered_set<std::string> names;
        for (size_t i = 0; i < block.GetColumnCount(); ++i) {
            const std::string& name = block.GetColumnName(i);
            if (!names.insert(name).second) {
                throw ValidationError("column '" + name + "' appears twice in the block");
            }
            if (block[i]->Size() != block.GetRowCount()) {
                throw ValidationError("column '" + name + "' has " + std::to_string(block[i]->Size()) +
                                      " rows, the block has " + std::to_string(block.GetRowCount()));
            }
        }
    }

    // The statement for an insert of the block's columns into `table`.
    static std::string insertStatement(const std::string& table, const Block& block) {
        checkInsertBlock(table, block);
        std::string text = "INSERT INTO " + table + " (";
        for (size_t i = 0; i < block.GetColumnCount(); ++i) {
            text += (i ? ", " : "") + quoteIdentifier(block.GetColumnName(i));
        }
        text += ") VALUES";
        return text;
    }

    // Sends the INSERT statement and waits for the header of the columns the server wants.
    Block beginInsert(const Query& query) {
        sendQuery(query);
        for (;;) {
            uint64_t code = in.ReadVarUInt();
            if (skipSidePacket(code)) {
                continue;
            }
            if (code == ServerPacket::Exception) {
                throw ServerException(readException());
            }
            if (code == ServerPacket::EndOfStream) {
                throw ProtocolError("the server ended the INSERT (" + query.GetText() + ") before asking for data");
            }
            Block header = readBlock();
            insertColumns.clear();
            for (size_t i = 0; i < header.GetColumnCount(); ++i) {
                insertColumns.emplace_back(header.GetColumnName(i), header.GetColumnType(i));
            }
            insertTarget = query.GetText();
            inserting = true;
            return header;
        }
    }

    // The block's columns as the header wants them, in the header's order. The server
    // matches block columns by name, but first casts each to the header column at the same
    // position: a block in another order or with a column left out fails there or, where
    // the types happen to convert, is cast into the wrong type. An unknown name would be
    // dropped silently and a wrong physical type corrupts some engines. All are refused.
    std::vector<InsertColumn> insertColumnsOf(const Block& block) const {
        checkInsertBlock(insertTarget, block);
        std::unordered_map<std::string, size_t> byName;
        for (size_t i = 0; i < block.GetColumnCount(); ++i) {
            byName.emplace(block.GetColumnName(i), i);
        }
        std::unordered_set<std::string> wanted;
        for (const auto& column : insertColumns) {
            wanted.insert(column.first);
        }
        for (size_t i = 0; i < block.GetColumnCount(); ++i) {
            if (!wanted.count(block.GetColumnName(i))) {
                throw ValidationError("column '" + block.GetColumnName(i) + "' is not a column of the INSERT (" +
                                      insertTarget + ")");
            }
        }
        std::vector<InsertColumn> columns;
        columns.reserve(insertColumns.size());
        for (const auto& [name, type] : insertColumns) {
            auto it = byName.find(name);
            if (it == byName.end()) {
                throw ValidationError("column '" + name + "' of the INSERT (" + insertTarget +
                                      ") is missing from the block");
            }
            columns.push_back({name, type, convertForHeader(name, block[it->second], type, ParseType(type))});
        }
        return columns;
    }

    // The server says nothing while it takes blocks, unless it gave up on the INSERT: then
    // its exception is the reason to report, not the failed send that would follow.
    void checkServerStillListening() {
        if (!in.Buffered() && !socket.Readable()) {
            return;
        }
        uint64_t code = in.ReadVarUInt();
        if (code == ServerPacket::Exception) {
            throw ServerException(readException());
        }
        throw ProtocolError("unexpected packet " + std::to_string(code) + " from the server during an INSERT");
    }

    void endInsert() {
        inserting = false;
        sendEmptyBlock();
        out.Flush();
        readReply([&](const Block&) {});
    }

    void ensureInserting() const {
        if (!inserting) {
            throw ValidationError(broken ? "no INSERT is open: the connection failed (" + brokenReason + ")"
                                         : std::string("no INSERT is open"));
        }
    }

    // Runs f on the open INSERT; as in exchange(), a failure part-way ends the connection.
    template <typename F>
    void insertExchange(F&& f) {
        ensureInserting();
        guarded(f);
    }

    void sendInsertBlock(const Block& block) {
        ensureInserting();
        auto columns = insertColumnsOf(block);  // refused before any byte is sent
        insertExchange([&] {
            checkServerStillListening();
            sendDataBlock(block.GetRowCount(), columns);
        });
    }
};

Client::Client(const ClientOptions& options) : m_impl(std::make_unique<Impl>(options)) {
    m_impl->connect();
}

Client::~Client() = default;

void Client::Select(const Query& query, const SelectCallback& cb) {
    m_impl->exchange([&] {
        m_impl->sendQuery(query);
        m_impl->readReply([&](const Block& b) { cb(b); });
    });
}

void Client::Execute(const Query& query) {
    m_impl->exchange([&] {
        m_impl->sendQuery(query);
        bool insert = FirstKeyword(query.GetText()) == "INSERT";
        bool first = true;
        m_impl->readReply([&](const Block& b) {
            // A header before anything else means the server waits for blocks: an INSERT whose
            // inline data it ignores. Never let that pass as an insert of nothing.
            if (insert && first && b.GetColumnCount() > 0 && b.GetRowCount() == 0) {
                throw UnimplementedError("this server ignores the inline data of an INSERT sent as a statement; "
                                         "use INSERT ... SELECT or Insert()");
            }
            first = false;
        });
    });
}

std::string Client::InsertStatement(const std::string& table, const Block& block) {
    return Impl::insertStatement(table, block);
}

void Client::Insert(const std::string& table, const Block& block) {
    BeginInsert(Query(Impl::insertStatement(table, block)));
    try {
        SendInsertBlock(block);
    } catch (const ValidationError&) {
        // A block refused before any of it went out: an end without rows leaves the table
        // as it was and the connection usable.
        if (m_impl->inserting) {
            EndInsert();
        }
        throw;
    }
    EndInsert();
}

Block Client::BeginInsert(const Query& query) {
    if (FirstKeyword(query.GetText()) != "INSERT") {
        throw ValidationError("not an INSERT statement: " + query.GetText());
    }
    Block header;
    m_impl->exchange([&] { header = m_impl->beginInsert(query); });
    return header;
}

void Client::SendInsertBlock(const Block& block) {
    m_impl->sendInsertBlock(block);
}

void Client::EndInsert() {
    m_impl->insertExchange([&] { m_impl->endInsert(); });
}

void Client::Ping() {
    m_impl->exchange([&] { m_impl->ping(); });
}

const ServerInfo& Client::GetServerInfo() const {
    return m_impl->server;
}

const ClientOptions& Client::GetOptions() const {
    return m_impl->options;
}

}  // namespace clickhouse
