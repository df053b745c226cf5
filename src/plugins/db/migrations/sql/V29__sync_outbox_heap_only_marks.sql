-- A batch's mutations change status several times on their way (sending,
-- accepted, echoed), up to 1,000 rows in one statement. With status in three
-- of the table's five indexes, every one of those updates wrote a new entry
-- into all five. With status in no index and room left on each page, they
-- become heap-only updates that touch no index. Every look-up by status also
-- names the user (the leading column of the row index), and the clean-up
-- keeps a user's settled rows for 72 hours only, so they are still found
-- quickly; each new mutation now writes three index entries instead of five.
DROP INDEX sync_outbox_mutation_user_status_idx;
DROP INDEX sync_outbox_mutation_table_status_idx;
DROP INDEX sync_outbox_mutation_row_status_idx;
CREATE INDEX sync_outbox_mutation_row_idx ON sync_outbox_mutation (user_id, table_key, pk_hash, created_at);
ALTER TABLE sync_outbox_mutation SET (fillfactor = 50);

-- A stored request of a full batch is about half a megabyte; lz4 compresses
-- it several times faster than the default, and old values stay readable.
ALTER TABLE sync_outbox_batch ALTER COLUMN request_json SET COMPRESSION lz4,
    ALTER COLUMN response_json SET COMPRESSION lz4;
