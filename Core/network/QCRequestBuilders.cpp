// The request builders of QCRequestCommon: one per API command, each turning its request record
// into the command's business parameters (they travel in the cookie) and, for a few commands,
// form fields (in the body of the POST that the caller performs).
#include "network/QCRequestCommon.h"

#include "Database/QCGlobalConfig.h"
#include "common/CommonDef.h"
#include "common/CoreLog.h"
#include "common/PathUtils.h"
#include "network/QCResponseHandler.h"

namespace {

QString Flag(bool on) {
    return on ? QStringLiteral("1") : QStringLiteral("0");
}

std::string Utf8(const QString& text) {
    return text.toStdString();
}

QString Number(quint64 value) {
    return QString::number(value);
}

} // namespace

// Returns the new request's id once its GET has started, or 0 when no request was made, no client
// was found or the GET did not start; with notify the engine hears either SendCoreProcEvent for a
// started request or OnRequestFailed for a failed one, never both.
unsigned int QCRequestCommon::DoEasyGet(int command, QCSignRequest& params, bool notify) {
    const unsigned int id = CreateRequestInstance(command, params);
    // An id of 0 means the request was never created, so the registry is not asked for a client.
    const QSharedPointer<NetworkClient> client = id ? GetRequestByID(id) : QSharedPointer<NetworkClient>();
    if (client && client->doGet(QString())) {
        if (notify)
            ResponseHandlerOrDrop().SendCoreProcEvent(command, id);
        return id;
    }
    // A created request whose GET did not start is cancelled before the failure is reported.
    if (id)
        CancelTask(id);
    // An announced request ends in one call to the engine whatever happens: whoever waits for its
    // reply hears of the failure too. Without notify the caller learns it from the result. A
    // request made and then gone from the registry was dropped by a stop or a logout: that is no
    // failure of the network to show the user.
    const int curl = client ? client->getCurlResult()
                     : id   ? int(CURLE_ABORTED_BY_CALLBACK)
                            : int(CURLE_URL_MALFORMAT);
    // The curl code comes from the first case that holds: a client that failed gives its own
    // result, an id whose client is gone gives CURLE_ABORTED_BY_CALLBACK, and no id at all gives
    // CURLE_URL_MALFORMAT.
    if (notify)
        ResponseHandlerOrDrop().OnRequestFailed(command, id, SYNC_ERROR::Network, curl);
    return 0;
}

unsigned int QCRequestCommon::DoGetConfig() {
    CoreDebug("[req] GetConfig\n");
    QCSignRequest params;
    return DoEasyGet(CMD::GetConfig, params, true);
}

// The account's qid and eid are copied out under the shared account lock first and stored under
// m_paramLock afterwards, so the two locks are never held at the same time.
unsigned int QCRequestCommon::DoLogin() {
    CoreDebug("[req] Login\n");
    QString qid;
    QString eid;
    {
        std::shared_lock<std::shared_mutex> lock(g_Config.accountLock);
        qid = g_Config.qid;
        eid = g_Config.eid;
    }
    {
        std::lock_guard<std::mutex> lock(m_paramLock);
        m_qid = qid;
        m_eid = eid;
    }
    QCSignRequest params;
    params.Add(QStringLiteral("sv"), QStringLiteral("1"));
    return DoEasyGet(CMD::Login, params, true);
}

// With space set, detailType is ignored and GetUserSpace is sent without parameters.
unsigned int QCRequestCommon::DoGetUserDetail(bool space, bool detailType) {
    QCSignRequest params;
    if (space) {
        CoreDebug("[req] GetUserSpace\n");
        return DoEasyGet(CMD::GetUserSpace, params, true);
    }
    CoreDebug("[req] GetUserDetail\n");
    // The "type" flag comes back with the reply: ParseResponse reads it from the client, and
    // AckGetUserDetail receives type == 1.
    params.Add(QStringLiteral("type"), Flag(detailType));
    return DoEasyGet(CMD::GetUserDetail, params, true);
}

unsigned int QCRequestCommon::DoGetVersion(bool versionType) {
    CoreDebug("[req] getVersion\n");
    QCSignRequest params;
    // As with the user detail, ParseResponse reads "type" back and AckGetVersion receives type ==
    // 1.
    params.Add(QStringLiteral("type"), Flag(versionType));
    return DoEasyGet(CMD::GetVersion, params, true);
}

unsigned int QCRequestCommon::DoGetEnterpriseList() {
    CoreDebug("[req] getEnterpriseList\n");
    QCSignRequest params;
    return DoEasyGet(CMD::GetEnterpriseList, params, true);
}

// Unlike the commands above, the caller chooses whether the engine is told of the request and of
// its failure.
unsigned int QCRequestCommon::DoGetBgsp(bool notify) {
    CoreDebug("[req] GetBgsp\n");
    QCSignRequest params;
    return DoEasyGet(CMD::GetBgsp, params, notify);
}

unsigned int QCRequestCommon::DoGetGlobalNodes(GLOBAL_NODES_REQ& request, bool notify) {
    CoreDebug("[req] GetGlobalNodes\n");
    QCSignRequest params;
    // ParseResponse reads "count" back from the client and hands it to AckGetGlobalNodes, so the
    // page size the caller asked for reaches the handler.
    params.Add(QStringLiteral("bgsp"), request.bgsp);
    params.Add(QStringLiteral("gsp"), request.gsp);
    params.Add(QStringLiteral("count"), request.count);
    // An empty spnid is left out rather than sent as an empty value.
    if (!request.spnid.isEmpty())
        params.Add(QStringLiteral("spnid"), request.spnid);
    return DoEasyGet(CMD::GetGlobalNodes, params, notify);
}

unsigned int QCRequestCommon::DoGetIncrGlobal(INCR_GLOBAL_REQ& request, bool notify) {
    CoreDebug("[req] GetIncrGlobal\n");
    QCSignRequest params;
    params.Add(QStringLiteral("gsp"), request.gsp);
    if (!request.spnid.isEmpty())
        params.Add(QStringLiteral("spnid"), request.spnid);
    // "from_comet" and "count" are read back by ParseResponse and passed to AckGetIncrGlobal as
    // fromComet != 0 and the count.
    params.Add(QStringLiteral("from_comet"), Flag(request.from_comet));
    params.Add(QStringLiteral("uv"), request.uv);
    params.Add(QStringLiteral("count"), request.count);
    return DoEasyGet(CMD::GetIncrGlobal, params, notify);
}

// File operations are not announced; the caller learns of a failure from a result of 0, and the
// reply reaches ProcServerFileOperate.
unsigned int QCRequestCommon::DoCreateDir(CREATEDIR_REQ& request) {
    CoreDebug("[req] CreateDir %s\n", qUtf8Printable(request.path));
    QCSignRequest params;
    // The path is always converted as a folder, since a folder is being created.
    params.Add(QStringLiteral("fname"), ConvertServerPath(request.path, true));
    params.Add(QStringLiteral("fctime"), request.ctime);
    params.Add(QStringLiteral("fmtime"), request.mtime);
    params.Add(QStringLiteral("fattr"), request.attrs);
    // owner_qid is only sent when the record names an owner.
    if (!request.owner_qid.isEmpty())
        params.Add(QStringLiteral("owner_qid"), request.owner_qid);
    return DoEasyGet(CMD::CreateDir, params, false);
}

unsigned int QCRequestCommon::DoDelete(DELETE_REQ& request) {
    CoreDebug("[req] DeleteNode %s\n", qUtf8Printable(request.path));
    QCSignRequest params;
    // is_dir chooses how the server path is formed, so it must match the node being deleted.
    params.Add(QStringLiteral("fname"), ConvertServerPath(request.path, request.is_dir));
    params.Add(QStringLiteral("owner_qid"), request.owner_qid);
    return DoEasyGet(CMD::DeleteNode, params, false);
}

unsigned int QCRequestCommon::DoRename(RENAME_REQ& request) {
    CoreDebug("[req] rename %s -> %s\n", qUtf8Printable(request.old_path), qUtf8Printable(request.new_path));
    QCSignRequest params;
    // Both names are converted with the same is_dir, since a rename never turns a file into a
    // folder.
    params.Add(QStringLiteral("src_name"), ConvertServerPath(request.old_path, request.is_dir));
    params.Add(QStringLiteral("new_name"), ConvertServerPath(request.new_path, request.is_dir));
    params.Add(QStringLiteral("owner_qid"), request.owner_qid);
    return DoEasyGet(CMD::Rename, params, false);
}

// Move sends the same two names as Rename but no owner_qid.
unsigned int QCRequestCommon::DoMove(RENAME_REQ& request) {
    CoreDebug("[req] move %s -> %s\n", qUtf8Printable(request.old_path), qUtf8Printable(request.new_path));
    QCSignRequest params;
    params.Add(QStringLiteral("src_name"), ConvertServerPath(request.old_path, request.is_dir));
    params.Add(QStringLiteral("new_name"), ConvertServerPath(request.new_path, request.is_dir));
    return DoEasyGet(CMD::Move, params, false);
}

unsigned int QCRequestCommon::DoCopy(RENAME_REQ& request) {
    CoreDebug("[req] copy %s -> %s\n", qUtf8Printable(request.old_path), qUtf8Printable(request.new_path));
    // The account's qid stands in for an empty owner_qid or new_qid.
    const QString qid = ParamQid();
    QCSignRequest params;
    params.Add(QStringLiteral("src_name"), ConvertServerPath(request.old_path, request.is_dir));
    // new_name carries only the target's last name, and dest carries its parent folder, converted
    // as a folder.
    params.Add(QStringLiteral("new_name"), GetOnlyFilename(request.new_path));
    // The parent is taken before request.new_path is overwritten; in the other order it would be
    // computed from the bare name.
    const QString parent = GetParentPath(request.new_path);
    // The caller's record keeps only the target's file name after this call.
    request.new_path = GetOnlyFilename(request.new_path);
    params.Add(QStringLiteral("dest"), ConvertServerPath(parent, true));
    params.Add(QStringLiteral("owner_qid"), request.owner_qid.isEmpty() ? qid : request.owner_qid);
    params.Add(QStringLiteral("new_qid"), request.new_qid.isEmpty() ? qid : request.new_qid);
    return DoEasyGet(CMD::Copy, params, true);
}

// The type chooses the extra fields: none for a plain jump, jump_eid for an enterprise, owner_qid
// with nid or with path for a node, and owner_qid alone for any other type.
unsigned int QCRequestCommon::GetJumpUrl(const QString& destination, const JumpUrlParam& param) {
    CoreDebug("[req] GetJumpUrl\n");
    QCSignRequest params;
    params.Add(QStringLiteral("qid"), ParamQid());
    params.Add(QStringLiteral("dest_addr"), destination);
    switch (param.type) {
    case JUMP_PLAIN:
        break;
    case JUMP_ENTERPRISE:
        params.Add(QStringLiteral("jump_eid"), param.owner_id);
        break;
    case JUMP_NODE_ID:
        params.Add(QStringLiteral("owner_qid"), param.owner_id);
        params.Add(QStringLiteral("nid"), param.item);
        break;
    case JUMP_NODE_PATH:
        params.Add(QStringLiteral("owner_qid"), param.owner_id);
        params.Add(QStringLiteral("path"), param.item);
        break;
    // An unknown type still sends the owner, without an item.
    default:
        params.Add(QStringLiteral("owner_qid"), param.owner_id);
        break;
    }
    return DoEasyGet(CMD::GetJumpUrl, params, true);
}

unsigned int QCRequestCommon::DoDownloadInfo(DL_INFO_REQ& request) {
    CoreDebug("[req] DownloadInfo %s, nid:%s\n", qUtf8Printable(request.path), qUtf8Printable(request.nid));
    QCSignRequest params;
    // The path is sent as the record holds it, without ConvertServerPath.
    params.Add(QStringLiteral("fpath"), request.path);
    params.Add(QStringLiteral("nid"), request.nid);
    params.Add(QStringLiteral("owner_qid"), request.owner_qid);
    return DoEasyGet(CMD::DownloadInfo, params, false);
}

// The reply reaches the upload task through DispatchReply; the caller sees only the id.
unsigned int QCRequestCommon::DoUploadInfo(FILE_INFO& file) {
    const QString path = ConvertServerPath(file.path, false);
    CoreDebug("[req] UploadInfo %s\n", qUtf8Printable(path));
    QCSignRequest params;
    params.Add(QStringLiteral("fname"), path);
    params.Add(QStringLiteral("fhash"), file.file_hash);
    params.Add(QStringLiteral("fsize"), Number(file.size));
    params.Add(QStringLiteral("fctime"), file.ctime);
    params.Add(QStringLiteral("fmtime"), file.mtime);
    params.Add(QStringLiteral("fattr"), file.attrs);
    // "fsum" lets the service check that these values belong to this account and enterprise.
    QCSignRequest check;
    check.Add(QStringLiteral("qid"), ParamQid());
    check.Add(QStringLiteral("eid"), ParamEid());
    check.Add(QStringLiteral("fhash"), file.file_hash);
    check.Add(QStringLiteral("fname"), path);
    check.Add(QStringLiteral("fsize"), Number(file.size));
    params.Add(QStringLiteral("fsum"), check.GetSign(QString()));
    return DoEasyGet(CMD::UploadInfo, params, false);
}

// The request is only created here; the caller performs it. fname is added as a query field on the
// client rather than in the signed parameters, and the bool is unused.
unsigned int QCRequestCommon::DoUploadAdd(UP_ADD_REQ& request, bool) {
    const QString path = ConvertServerPath(request.file.path, false);
    QCSignRequest params;
    params.Add(QStringLiteral("tk"), request.token);
    params.Add(QStringLiteral("etk"), request.etk);
    params.Add(QStringLiteral("owner_qid"), request.owner_qid);
    const unsigned int id = CreateRequestInstance(CMD::UploadAdd, params);
    if (const QSharedPointer<NetworkClient> client = GetRequestByID(id))
        client->addQueryParam("fname", Utf8(path));
    return id;
}

unsigned int QCRequestCommon::DoDownloadMeta(DL_META_REQ& request, const QString& host,
                                             const QString& addresses, bool ssl) {
    CoreDebug("[req] DownloadMeta hash: %s, nid: %s\n", qUtf8Printable(request.file_hash),
              qUtf8Printable(request.nid));
    QCSignRequest params;
    params.Add(QStringLiteral("fhash"), request.file_hash);
    params.Add(QStringLiteral("nid"), request.nid);
    params.Add(QStringLiteral("dt"), request.dt);
    // A manual instance goes to the given host and addresses, with or without SSL, instead of the
    // default service address.
    const unsigned int id = CreateManualRequestInstance(CMD::DownloadMeta, params, host, addresses, ssl);
    if (const QSharedPointer<NetworkClient> client = GetRequestByID(id))
        client->doGet(QString()); // the caller reads the outcome from the client
    return id;
}

unsigned int QCRequestCommon::DoDownloadBlock(DL_DATA_REQ& request, const QString& host,
                                              const QString& addresses, bool compress, unsigned int&,
                                              bool ssl) {
    // Payload encryption is asked for only when the configuration enables it and the link is not
    // SSL.
    const bool encrypt = g_Config.trans_encrypt != 0 && !ssl;
    // Only blocks of at least 1025 bytes are compressed: a 1024-byte block is sent plain even with
    // compress set.
    const bool compressed = compress && request.block_size >= 1025;
    CoreDebug("[req] DownloadBlock block id: %s, encrypt=%d, compress=%d\n", qUtf8Printable(request.bhash),
              int(encrypt), int(compressed));
    QCSignRequest params;
    params.Add(QStringLiteral("bhash"), request.bhash);
    params.Add(QStringLiteral("dt"), request.dt);
    params.Add(QStringLiteral("open_app_id"), request.app_id);
    if (encrypt)
        params.Add(QStringLiteral("encrypt"), QStringLiteral("2"));
    if (compressed)
        params.Add(QStringLiteral("compress"), QStringLiteral("1"));
    const unsigned int id = CreateManualRequestInstance(CMD::DownloadBlock, params, host, addresses, ssl);
    if (const QSharedPointer<NetworkClient> client = GetRequestByID(id)) {
        client->setBlockTransfer();
        // The reply is capped at the block size plus kBlockReplySlack; a block size of 0 leaves no
        // cap.
        if (request.block_size > 0)
            client->setReplyLimit(qint64(request.block_size) + NetworkClient::kBlockReplySlack);
    }
    return id;
}

// Nothing is taken from the record here, and the request is only created, not performed.
unsigned int QCRequestCommon::DoUploadMeta(UP_EX_REQ&, const QString& host, const QString& addresses,
                                           bool ssl) {
    QCSignRequest params; // the transfer engine adds the block list as form fields
    return CreateManualRequestInstance(CMD::UploadMeta, params, host, addresses, ssl);
}

unsigned int QCRequestCommon::DoUploadBlock(UP_BLOCK_REQ& request, const QString& host,
                                            const QString& addresses, unsigned int&, bool ssl) {
    QCSignRequest params;
    params.Add(QStringLiteral("tid"), request.tid);
    params.Add(QStringLiteral("bhash"), request.bhash);
    params.Add(QStringLiteral("bidx"), request.bidx);
    // The 64-bit offset goes through Number so that large offsets keep all their digits.
    params.Add(QStringLiteral("boffset"), Number(request.boffset));
    params.Add(QStringLiteral("bsize"), request.bsize);
    if (!request.sess_key.isEmpty())
        params.Add(QStringLiteral("sess_key"), request.sess_key);
    // With compression, compress_size gives the length of the data as sent.
    if (request.compressed) {
        params.Add(QStringLiteral("compress"), QStringLiteral("1"));
        params.Add(QStringLiteral("compress_size"), request.data_len);
    }
    const unsigned int id = CreateManualRequestInstance(CMD::UploadBlock, params, host, addresses, ssl);
    if (const QSharedPointer<NetworkClient> client = GetRequestByID(id)) {
        client->setBlockTransfer();
        // The block's bytes travel as a multipart file part named "file.dat"; its length is
        // data_len cast to int.
        client->addQueryParamFile("file", "file.dat", request.data, int(request.data_len), std::string());
    }
    return id;
}

unsigned int QCRequestCommon::DoUploadCommit(UP_COMMIT_REQ& request, const QString& host,
                                             const QString& addresses, bool ssl) {
    QCSignRequest params;
    params.Add(QStringLiteral("tid"), request.tid);
    // The commit names only the transfer id; the caller performs the request.
    return CreateManualRequestInstance(CMD::UploadCommit, params, host, addresses, ssl);
}

unsigned int QCRequestCommon::DoFastUpload(UP_FAST_REQ& request, const QString& host,
                                           const QString& addresses, bool ssl) {
    QCSignRequest params; // the cookie carries only token, q and t
    const unsigned int id = CreateManualRequestInstance(CMD::UploadFast, params, host, addresses, ssl);
    const QSharedPointer<NetworkClient> client = GetRequestByID(id);
    // Without a client the id is returned with no fields added.
    if (!client)
        return id;
    client->setBlockTransfer();
    const FILE_INFO& file = request.file;
    // Every field goes into the form body as text: paths through Utf8, numbers through
    // std::to_string.
    client->addQueryParam("fname", Utf8(ConvertServerPath(file.path, false)));
    client->addQueryParam("fsize", std::to_string(file.size));
    client->addQueryParam("fhash", Utf8(file.file_hash));
    client->addQueryParam("fctime", std::to_string(file.ctime));
    client->addQueryParam("fmtime", std::to_string(file.mtime));
    client->addQueryParam("fattr", std::to_string(file.attrs));
    client->addQueryParam("tk", Utf8(request.token));
    if (request.compressed) {
        client->addQueryParam("compress", "1");
        client->addQueryParam("compress_size", std::to_string(request.data_len));
    }
    // The file's data follows the fields as one file part, as in DoUploadBlock.
    client->addQueryParamFile("file", "file.dat", request.data, int(request.data_len), std::string());
    return id;
}
