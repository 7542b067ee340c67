/*
 * zarvane_results.h - a name for every result of the operations of
 * zarvane.h, one enum per family. The numbers are the ones zarvane.h
 * documents with each function and never change; a program may compare
 * against these names or against the numbers alike.
 */
#ifndef ZARVANE_RESULTS_H
#define ZARVANE_RESULTS_H

/* zv_install_pkg */
typedef enum zv_install_result {
    ZV_INSTALL_OK = 0,
    ZV_INSTALL_NOT_STARTED = 1,  /* no context, or the archive cannot be opened */
    ZV_INSTALL_NO_MANIFEST = 2,  /* no usable manifest */
    ZV_INSTALL_STORE_FAILED = 3, /* writing into the store failed */
    ZV_INSTALL_INDEX_FAILED = 4, /* the index was not updated */
    ZV_INSTALL_ALREADY_THERE = 5 /* this version is installed */
} zv_install_result;

/* zv_remove_pkg */
typedef enum zv_remove_result {
    ZV_REMOVE_OK = 0,
    ZV_REMOVE_NOT_INSTALLED = 1, /* nothing touched */
    ZV_REMOVE_DIR_FAILED = 2,    /* the package directory could not be deleted */
    ZV_REMOVE_INDEX_FAILED = 3   /* the index rebuild failed */
} zv_remove_result;

/* The transaction family: zv_init_stage_context, zv_lock_live_context,
 * zv_begin_transaction, zv_commit_transaction, zv_abort_transaction. */
typedef enum zv_txn_result {
    ZV_TXN_OK = 0,
    ZV_TXN_LOCK_BUSY = 1,     /* the lock is held by another process */
    ZV_TXN_STAGE_FAILED = 2,  /* the stage could not be built (or a commit not recovered) */
    ZV_TXN_OWNER_FAILED = 3,  /* the stage could not be given to the owner */
    ZV_TXN_COMMIT_FAILED = 4, /* the live istore was left as it was */
    ZV_TXN_BAD_CONTEXT = 7,   /* no context, an unknown scope or no lock held */
    ZV_TXN_OTHER_FS = 8,      /* the stage lies on another file system */
    ZV_TXN_COMMITTED_LINKS_INCOMPLETE = 9 /* committed; the links tree is incomplete */
} zv_txn_result;

/* zv_read_record */
typedef enum zv_record_result {
    ZV_RECORD_OK = 0,
    ZV_RECORD_NOT_INSTALLED = 1, /* a bad argument, or the package is not installed */
    ZV_RECORD_MISSING = 2,       /* installed before records were written */
    ZV_RECORD_UNREADABLE = 3     /* not readable, or malformed */
} zv_record_result;

/* zv_backup_istore */
typedef enum zv_backup_result {
    ZV_BACKUP_OK = 0,
    ZV_BACKUP_NO_WRITER = 1,
    ZV_BACKUP_CANNOT_OPEN = 2,
    ZV_BACKUP_INDEX_FAILED = 3,
    ZV_BACKUP_STORE_FAILED = 4,
    ZV_BACKUP_LINKS_FAILED = 5,
    ZV_BACKUP_CLOSE_FAILED = 6
} zv_backup_result;

/* zv_restore_istore */
typedef enum zv_restore_result {
    ZV_RESTORE_OK = 0,
    ZV_RESTORE_CANNOT_OPEN = 1,
    ZV_RESTORE_WRITE_FAILED = 2
} zv_restore_result;

#endif
