-- The clean-up, the refused payloads and the stuck sends of every write
-- preparation ask for a user's mutations by status, and with status in no
-- index each of them read every row the user keeps: settled rows stay 72
-- hours, so at 50,000 of them a preparation spent about 50 ms there. Two
-- partial indexes split the rows: the few that are not settled, by status,
-- and the settled ones by the time the clean-up measures their age with, so
-- it reads only those past the keep. A status mark writes index entries
-- again (status is named in both predicates), about 15 ms per thousand rows
-- marked; a preparation with 100,000 rows kept read them for about 180 ms.
CREATE INDEX sync_outbox_mutation_unsettled_idx ON sync_outbox_mutation (user_id, status)
    WHERE status <> 'echoed';
CREATE INDEX sync_outbox_mutation_settled_idx
    ON sync_outbox_mutation (user_id, (COALESCE(echoed_at, updated_at, created_at)))
    WHERE status = 'echoed';
-- The planner learns the new expression's spread now rather than at the next
-- automatic analyse.
ANALYZE sync_outbox_mutation;
